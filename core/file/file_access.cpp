#include "core/file/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/file/file_api.h"
#include "core/file/tree_walk.h"
#include "platform/folders.h"

namespace Valdrex {
namespace File {
namespace {

constexpr mode_t kSharedBits = 0775;  // rwx for owner and group, never write for others

// Applies `change(dirfd, name, stat)` to every directory and regular file
// of the tree below the directory `path` (reached through a link when it
// is one). Links, other kinds of entries and other file systems are left
// alone.
template <class Change>
bool WalkTree(const char* path, dev_t device, bool stopOnFailure, const Change& change) {
    const int root = OpenTreeRoot(path, true);
    if (root < 0) return false;
    TreeWalk walk;
    walk.device = device;
    walk.stopOnFailure = stopOnFailure;
    const bool ok = WalkBelow(
        root, walk,
        [&](int dirfd, const char* name, const struct stat& st) {
            if (st.st_dev != device || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) return true;
            return change(dirfd, name, st);
        },
        &LeaveAsIs);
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
