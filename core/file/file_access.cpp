#include "core/file/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/file/file_api.h"
#include "platform/folders.h"

namespace Valdrex {
namespace File {
namespace {

constexpr mode_t kSharedBits = 0775;  // rwx for owner and group, never write for others

// Deeper trees count as a failed change rather than exhausting descriptors.
constexpr int kMaxDepth = 256;

// Hands every real file and directory below the open directory `dirfd` on
// `device` to change(dirfd, name, stat), each directory before its entries.
// Every step is taken relative to an open directory and refuses links, so
// an entry swapped for a link while the walk runs is never followed out of
// the tree. Links, other devices and other kinds of entries are left alone.
// With stopOnFailure the first failed change ends the walk. True when every
// change (and every descent) succeeded.
template <class Change>
bool WalkBelow(int dirfd, dev_t device, bool stopOnFailure, const Change& change, int depth = 0) {
    if (depth >= kMaxDepth) return false;
    const int listing = dup(dirfd);
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0) close(listing);
        return false;
    }
    rewinddir(dir);
    bool ok = true;
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device) continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        if (!change(dirfd, name, st)) {
            ok = false;
            if (stopOnFailure) break;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        const int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened;
        const bool same = sub >= 0 && fstat(sub, &opened) == 0 && opened.st_dev == st.st_dev &&
                          opened.st_ino == st.st_ino;
        const bool below = same && WalkBelow(sub, device, stopOnFailure, change, depth + 1);
        if (sub >= 0) close(sub);
        if (!below) {
            ok = false;
            if (stopOnFailure) break;
        }
    }
    closedir(dir);
    return ok;
}

// Applies `change` to the tree below the directory `path` (reached through
// a link when it is one).
template <class Change>
bool WalkTree(const char* path, dev_t device, bool stopOnFailure, const Change& change) {
    const int root = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return false;
    const bool ok = WalkBelow(root, device, stopOnFailure, change);
    close(root);
    return ok;
}

bool ChangeMode(int dirfd, const char* name, mode_t mode) {
    return fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool CheckAccess(const char* path, uint32_t flags) {
    if (!path) return false;
    if ((flags & ACCESS_READ) && access(path, R_OK) != 0) return false;
    if ((flags & ACCESS_WRITE) && access(path, W_OK) != 0) {
        // A probe that already exists proves nothing: it must be ours.
        const std::string probe = std::string(path) + ".temp_827236_";
        if (mkdir(probe.c_str(), 0777) != 0) return false;
        rmdir(probe.c_str());
    }
    if (flags & ACCESS_EXECUTE) return access(path, X_OK) == 0;
    return true;
}

bool CheckPosixPermissions(const char* path, uint32_t flags) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return true;
    if ((flags & ACCESS_READ) && !(st.st_mode & 0444)) return false;
    if ((flags & ACCESS_WRITE) && !(st.st_mode & 0222)) return false;
    if ((flags & ACCESS_EXECUTE) && !(st.st_mode & 0111)) return false;
    return true;
}

bool RepairTreePermissions(const char* path) {
    struct stat root;
    if (!path || stat(path, &root) != 0) return false;
    if ((root.st_mode & kSharedBits) == kSharedBits) return true;
    bool ok = chmod(path, (root.st_mode & 07777) | kSharedBits) == 0;
    if (S_ISDIR(root.st_mode)) {
        ok = WalkTree(path, root.st_dev, false, [](int dirfd, const char* name, const struct stat& st) {
                 return ChangeMode(dirfd, name, (st.st_mode & 07777) | kSharedBits);
             }) && ok;
    }
    return ok;
}

std::string GetSharedFolderPath(int selector) {
    std::string path;
    if (selector == 1) {
        if (!Platform::FindFolder(Platform::Folder::Preferences, false, &path, nullptr)) return {};
        return path;
    }
    if (!Platform::FindFolder(Platform::Folder::SharedUserData, false, &path, nullptr)) return {};
    return path + "/Valdrex";
}

bool EnsureSharedFolder(int selector) {
    const std::string path = GetSharedFolderPath(selector);
    if (path.empty()) return false;
    if (GetPathType(path.c_str()) != PATH_NONE) return RepairTreePermissions(path.c_str());
    return CreateDirectory(path.c_str(), true, true);
}

bool CanReadSharedFolder(int selector) {
    const std::string path = GetSharedFolderPath(selector);
    return !path.empty() && IsDirectory(path.c_str()) && CheckAccess(path.c_str(), ACCESS_READ);
}

bool MakeTreeWritable(const char* path) {
    struct stat root;
    if (!path || stat(path, &root) != 0) return false;
    if (chmod(path, kSharedBits) != 0) return false;
    if (!S_ISDIR(root.st_mode)) return true;
    return WalkTree(path, root.st_dev, true,
                    [](int dirfd, const char* name, const struct stat&) { return ChangeMode(dirfd, name, kSharedBits); });
}

}  // namespace File
}  // namespace Valdrex
