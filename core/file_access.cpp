/*
 * Tests what a path permits and widens permission bits over directory trees. The tree functions
 * gather paths with the recursive Collect and then chmod them in a second pass, so the listing is
 * finished before any collected entry changes. The shared-folder functions turn a selector into a
 * path through GetSharedFolderPath, whose empty result means the folder was not found, and then
 * test, repair or create it.
 */
#include "core/file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/file_api.h"
#include "platform/folders.h"

namespace Valdrex {
namespace File {
namespace {

constexpr mode_t kSharedBits = 0775;  // rwx for owner and group, never write for others

struct Walk {
    dev_t device;
    std::vector<std::string>* paths;
};

// Collects the entries below `dir` that are real files or directories on
// the root's device; links and other devices are left alone.
bool Collect(const std::string& dir, dev_t device, std::vector<std::string>* out) {
    // The callback captures nothing, so the device and the output list reach it through userData.
    Walk w{device, out};
    return EnumerateDirectory(
        dir.c_str(), &w,
        [](const EnumerateEntry* e) {
            auto* walk = static_cast<Walk*>(e->userData);
            std::string path = e->directory;
            if (path.empty() || path.back() != '/') path += '/';
            path += e->name;
            struct stat st;
            // lstat describes a link itself, so the type test below drops it; stat would follow
            // it, possibly out of the tree.
            if (lstat(path.c_str(), &st) != 0 || st.st_dev != walk->device) return true;
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return true;
            walk->paths->push_back(path);
            if (S_ISDIR(st.st_mode)) Collect(path, walk->device, walk->paths);
            return true;
        },
        true);
}

}  // namespace

// With flags of 0 a non-null path passes unexamined. The write test makes and removes a directory
// inside the path, so a regular file fails it whatever its mode.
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

// One matching bit in any class is enough: mode 0640 passes read and write but not execute. A null
// path or a failed stat answers true, so true does not prove that the path exists.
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
    // A root that already has all the shared bits ends the work here, with nothing below it
    // examined.
    if ((root.st_mode & kSharedBits) == kSharedBits) return true;
    std::vector<std::string> paths{path};
    if (S_ISDIR(root.st_mode)) Collect(path, root.st_dev, &paths);
    bool ok = true;
    for (size_t i = 0; i < paths.size(); ++i) {
        struct stat st;
        // The root may be reached through a link; entries never are.
        const int rc = i == 0 ? stat(paths[i].c_str(), &st) : lstat(paths[i].c_str(), &st);
        if (rc != 0 || (i > 0 && S_ISLNK(st.st_mode))) {
            ok = false;
            continue;
        }
        // Bits are added to those present: 01700 becomes 01775, keeping the sticky bit. A failure
        // is remembered while the remaining entries are still tried.
        if (chmod(paths[i].c_str(), (st.st_mode & 07777) | kSharedBits) != 0) ok = false;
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

// Sets the mode to exactly 0775, where RepairTreePermissions only adds bits. It stops at the first
// failed chmod, and modes changed before that stay changed.
bool MakeTreeWritable(const char* path) {
    struct stat root;
    if (!path || stat(path, &root) != 0) return false;
    if (chmod(path, kSharedBits) != 0) return false;
    std::vector<std::string> paths;
    if (S_ISDIR(root.st_mode)) Collect(path, root.st_dev, &paths);
    for (const std::string& p : paths) {
        if (chmod(p.c_str(), kSharedBits) != 0) return false;
    }
    return true;
}

}  // namespace File
}  // namespace Valdrex
