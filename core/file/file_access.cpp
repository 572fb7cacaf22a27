#include "core/file/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/file/directory_tree.h"
#include "core/file/file_api.h"
#include "core/file/tree_walk.h"
#include "platform/folders.h"
#include "platform/trusted_path.h"
#include "platform/user.h"

namespace Valdrex {
namespace File {
namespace {

constexpr mode_t kSharedBits = 0775;  // rwx for owner and group, never write for others
constexpr const char* kProbeSuffix = ".temp_827236_";

// The path without trailing separators, so that O_NOFOLLOW sees a link in
// the last place (the kernel follows one named with a trailing "/").
std::string Bare(const char* path) {
    std::string bare = path;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    return bare;
}

// A handle on `path` itself, never on what a link there points at; -1 for
// a link or a missing path.
int OpenNoFollow(const char* path) {
    const int fd = open(Bare(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Applies `change(handle, stat)` to every directory and regular file of
// the tree below the open directory `fd` on `device`, each through a
// handle of OpenEntry. Links, other kinds of entries and other file
// systems are left alone.
template <class Change>
bool WalkTree(int fd, dev_t device, bool stopOnFailure, const Change& change) {
    const int root = OpenListing(fd);
    if (root < 0) return false;
    TreeWalk walk;
    walk.device = device;
    walk.stopOnFailure = stopOnFailure;
    const bool ok = WalkBelow(
        root, walk,
        [&](int dirfd, const char* name, const struct stat& st) {
            if (st.st_dev != device || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) return true;
            const int entry = OpenEntry(dirfd, name, st);
            if (entry < 0) return false;  // swapped or gone meanwhile
            const bool changed = change(entry, st);
            close(entry);
            return changed;
        },
        &LeaveAsIs);
    close(root);
    return ok;
}

std::string DescriptorLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool CheckAccess(const char* path, uint32_t flags) {
    if (!path) return false;
    if ((flags & ACCESS_READ) && access(path, R_OK) != 0) return false;
    if ((flags & ACCESS_WRITE) && access(path, W_OK) != 0) {
        // A probe that already exists proves nothing: it must be ours.
        const std::string probe = std::string(path) + kProbeSuffix;
        if (mkdir(probe.c_str(), 0777) != 0) return false;
        rmdir(probe.c_str());
    }
    if (flags & ACCESS_EXECUTE) return access(path, X_OK) == 0;
    return true;
}

bool CheckAccessAt(int dirfd, const char* name, int fd, uint32_t flags) {
    if (!name || fd < 0) return false;
    const std::string link = DescriptorLink(fd);
    if ((flags & ACCESS_READ) && access(link.c_str(), R_OK) != 0) return false;
    if ((flags & ACCESS_WRITE) && access(link.c_str(), W_OK) != 0) {
        const std::string probe = std::string(name) + kProbeSuffix;
        if (mkdirat(dirfd, probe.c_str(), 0777) != 0) return false;
        unlinkat(dirfd, probe.c_str(), AT_REMOVEDIR);
    }
    if (flags & ACCESS_EXECUTE) return access(link.c_str(), X_OK) == 0;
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

bool RepairTreePermissionsAt(int fd, const RepairRule& rule, bool* changed, std::vector<std::string>* removed) {
    struct stat root;
    if (fd < 0 || fstat(fd, &root) != 0 || (!S_ISDIR(root.st_mode) && !S_ISREG(root.st_mode))) return false;
    // A root that already has its kind is taken to hold a tree that has it.
    if (!PlatformTree::MayChange(rule, root) ||
        ((root.st_mode & 07777) == PlatformTree::ModeFor(rule, root) &&
         (rule.rootOnly ? root.st_uid == 0 && root.st_gid == 0
                        : rule.group == kAnyGroup || root.st_gid == rule.group))) {
        return true;
    }
    PlatformTree::WalkPlan plan;
    plan.rule = rule;
    plan.report = [changed, removed](const PlatformTree::Change& change) {
        using What = PlatformTree::Change::What;
        const bool removal = change.what == What::RemovedLink || change.what == What::RemovedForeign ||
                             change.what == What::RemovedUntrusted;
        if ((removal || change.what == What::Repaired) && changed != nullptr) *changed = true;
        if (removal && removed != nullptr) removed->push_back(change.path);
    };
    return PlatformTree::WalkOpened(fd, std::string(), plan);
}

bool RepairTreePermissions(const char* path) {
    if (!path) return false;
    std::string name, reason;
    const int dirfd = Platform::OpenTrustedParent(Bare(path), Platform::UserId(), &name, &reason);
    if (dirfd < 0) return false;
    struct stat st;
    int fd = -1;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) fd = OpenEntry(dirfd, name.c_str(), st);
    close(dirfd);
    if (fd < 0) return false;
    const bool ok = Platform::DescriptorIsTrusted(fd, path, Platform::UserId(), &reason) &&
                    RepairTreePermissionsAt(fd, PlatformTree::RuleOfThisRun(st));
    close(fd);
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
    // Anyone may have made it first in the world-writable shared folder: a
    // tree that others own or may change is neither used nor repaired.
    if (GetPathType(path.c_str()) != PATH_NONE) {
        return Platform::CheckTrustedFolder(path, Platform::UserId(), nullptr) &&
               RepairTreePermissions(path.c_str());
    }
    // The inherited file-creation mask applies: nothing is made writable by others.
    return CreateDirectory(path.c_str(), true, false) &&
           Platform::CheckTrustedFolder(path, Platform::UserId(), nullptr);
}

bool CanReadSharedFolder(int selector) {
    const std::string path = GetSharedFolderPath(selector);
    return !path.empty() && IsDirectory(path.c_str()) && CheckAccess(path.c_str(), ACCESS_READ);
}

bool MakeTreeWritable(const char* path) {
    if (!path) return false;
    const int fd = OpenNoFollow(path);
    if (fd < 0) return false;
    struct stat root;
    bool ok = fstat(fd, &root) == 0 && (S_ISDIR(root.st_mode) || S_ISREG(root.st_mode)) &&
              ChangeModeOf(fd, kSharedBits);
    if (ok && S_ISDIR(root.st_mode)) {
        ok = WalkTree(fd, root.st_dev, true,
                      [](int entry, const struct stat&) { return ChangeModeOf(entry, kSharedBits); });
    }
    close(fd);
    return ok;
}

bool KeepTreeForRoot(const std::string& base, const std::string& path, uid_t user, std::string* reason) {
    auto refuse = [reason](const std::string& why) {
        if (reason != nullptr) *reason = why;
        return false;
    };
    const std::string root = Bare(base.c_str());
    const std::string target = Bare(path.c_str());
    if (root.empty() || target.size() <= root.size() + 1 || target.compare(0, root.size(), root) != 0 ||
        (root != "/" && target[root.size()] != '/')) {
        return refuse(path + " does not lie below " + base);
    }
    // Each folder on the way is opened below the one before, never by its
    // whole path, so nothing renamed meanwhile is followed.
    std::string why;
    int fd = Platform::OpenTrustedFolder(root, Platform::UserId(), &why);
    if (fd < 0) return refuse("cannot open " + root + ": " + why);
    std::string at = root;
    size_t from = root == "/" ? 1 : root.size() + 1;
    for (;;) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            close(fd);
            return refuse("cannot inspect " + at);
        }
        // The user's first copy made the folders it logs into before it
        // asked for the rights; they become root's, the group keeps its share.
        if (st.st_uid != 0 && (user == 0 || st.st_uid != user || fchown(fd, 0, static_cast<gid_t>(-1)) != 0)) {
            close(fd);
            return refuse(at + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0 &&
            !ChangeModeOf(fd, (st.st_mode & 07777) | S_ISVTX)) {
            close(fd);
            return refuse("cannot make " + at + " sticky");
        }
        const size_t slash = target.find('/', from);
        if (slash == std::string::npos) break;
        const std::string name = target.substr(from, slash - from);
        const int next = name.empty() || name == "." || name == ".."
                             ? -1
                             : openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        if (next < 0) return refuse("cannot open " + target.substr(0, slash));
        fd = next;
        at = target.substr(0, slash);
        from = slash + 1;
    }
    // `fd` is the folder holding the target, now sticky where shared.
    const std::string last = target.substr(from);
    const int entry =
        last.empty() || last == "." || last == ".." ? -1 : openat(fd, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    if (entry < 0) return refuse("cannot open " + target);
    struct stat top;
    if (fstat(entry, &top) != 0 || top.st_uid != 0 || (!S_ISDIR(top.st_mode) && !S_ISREG(top.st_mode))) {
        close(entry);
        return refuse(target + " is not root's");
    }
    constexpr mode_t kNoWriteForOthers = 07755;
    bool othersEntry = false;
    bool ok = ChangeModeOf(entry, top.st_mode & kNoWriteForOthers);
    if (ok && S_ISDIR(top.st_mode)) {
        ok = WalkTree(entry, top.st_dev, true, [&othersEntry](int e, const struct stat& st) {
            if (st.st_uid != 0) {
                othersEntry = true;
                return false;
            }
            return ChangeModeOf(e, st.st_mode & kNoWriteForOthers);
        });
    }
    close(entry);
    if (othersEntry) return refuse(target + " holds an entry that is not root's");
    return ok || refuse("cannot take write access from others in " + target);
}

}  // namespace File
}  // namespace Valdrex
