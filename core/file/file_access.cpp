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

gid_t SharedTreeGroup(uid_t user, gid_t topGroup) {
    Platform::UserIdentity identity;
    if (!Platform::LookUpUserIdentity(user, &identity, nullptr)) return topGroup;
    if (identity.gid == topGroup) return topGroup;
    for (gid_t group : identity.groups) {
        if (group == topGroup) return topGroup;
    }
    return identity.gid;
}

RepairRule RepairRuleOfThisRun(const struct stat& top) {
    const uid_t user = Platform::UserId();
    if (Platform::IsAdministrator() && user == 0) return {true, kAnyOwner, 0};
    return {false, kAnyOwner, SharedTreeGroup(user, top.st_gid)};
}

bool RepairMayChange(const RepairRule& rule, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) return false;
    return rule.owner == kAnyOwner || st.st_uid == rule.owner;
}

mode_t RepairedMode(const RepairRule& rule, const struct stat& st) {
    const bool searchable = S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0;
    if (rule.rootOnly) return searchable ? 0755 : 0644;
    if (S_ISDIR(st.st_mode)) return 02775;
    return searchable ? 0775 : 0664;
}

bool RepairEntryAt(int fd, const struct stat& st, const RepairRule& rule, bool* changed) {
    if (!RepairMayChange(rule, st)) return true;
    const uid_t owner = rule.rootOnly ? 0 : st.st_uid;
    const gid_t group = rule.rootOnly ? 0 : (rule.group == kAnyGroup ? st.st_gid : rule.group);
    bool ok = true;
    if (owner != st.st_uid || group != st.st_gid) {
        // On the handle itself (AT_EMPTY_PATH), never by name. A change of
        // owner clears set-id bits, so the mode comes after.
        ok = fchownat(fd, "", owner, group, AT_EMPTY_PATH) == 0;
        if (ok && changed != nullptr) *changed = true;
    }
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    const mode_t wanted = RepairedMode(rule, now);
    if ((now.st_mode & 07777) != wanted) {
        const bool moded = ChangeModeOf(fd, wanted);
        if (moded && changed != nullptr) *changed = true;
        ok = moded && ok;
    }
    return ok;
}

namespace {

bool IsBundleName(const char* name) {
    const size_t length = std::strlen(name);
    return length > 4 && std::strcmp(name + length - 4, ".app") == 0;
}

// Someone but root could have written the entry, or put it there.
bool NotRootsAlone(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return st.st_uid != 0;
    return st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Walks `entry`'s tree (an open folder on `device`) for what NotRootsAlone finds.
bool TreeNotRootsAlone(int entry, dev_t device) {
    bool found = false;
    TreeWalk walk;
    walk.device = device;
    walk.stopOnFailure = true;
    const bool listed = WalkBelow(
        entry, walk,
        [&found](int, const char*, const struct stat& st) {
            found = found || NotRootsAlone(st);
            return !found;
        },
        &LeaveAsIs);
    return found || !listed;  // what cannot be looked at cannot be trusted either
}

void JoinInto(std::string* prefix, const char* name) {
    if (!prefix->empty()) *prefix += '/';
    *prefix += name;
}

struct RepairWalk {
    const RepairRule& rule;
    dev_t device;
    bool* changed;
    std::vector<std::string>* removed;
    int depth = 0;
};

bool RepairBelow(int fd, RepairWalk* walk, const std::string& at);

// One entry of the open folder `dirfd`, then its tree.
bool RepairOne(int dirfd, const char* name, const struct stat& st, RepairWalk* walk, const std::string& at) {
    if (st.st_dev != walk->device || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) return true;
    std::string path = at;
    JoinInto(&path, name);
    if (walk->rule.rootOnly && OthersCouldHaveChanged(dirfd, name, st)) {
        if (!RemoveEntryAt(dirfd, name, st)) return false;
        if (walk->changed != nullptr) *walk->changed = true;
        if (walk->removed != nullptr) walk->removed->push_back(path);
        return true;
    }
    const int entry = OpenEntry(dirfd, name, st);
    if (entry < 0) return false;  // swapped or gone meanwhile
    bool ok = RepairEntryAt(entry, st, walk->rule, walk->changed);
    if (S_ISDIR(st.st_mode)) ok = RepairBelow(entry, walk, path) && ok;
    close(entry);
    return ok;
}

bool RepairBelow(int fd, RepairWalk* walk, const std::string& at) {
    if (walk->depth >= kMaxTreeDepth) return false;
    const int listing = OpenListing(fd);
    if (listing < 0) return false;
    ++walk->depth;
    bool ok = true;
    const bool listed = ForEachEntry(listing, [&](const char* name) {
        struct stat st;
        if (fstatat(listing, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ok = false;
            return;
        }
        ok = RepairOne(listing, name, st, walk, at) && ok;
    });
    --walk->depth;
    close(listing);
    return ok && listed;
}

}  // namespace

bool OthersCouldHaveChanged(int dirfd, const char* name, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return (st.st_mode & 0111) != 0 && NotRootsAlone(st);
    if (!S_ISDIR(st.st_mode) || !IsBundleName(name)) return false;
    if (NotRootsAlone(st)) return true;
    const int entry = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) return false;
    struct stat opened;
    const bool found = fstat(entry, &opened) == 0 && opened.st_ino == st.st_ino && TreeNotRootsAlone(entry, st.st_dev);
    close(entry);
    return found;
}

bool RemoveEntryAt(int dirfd, const char* name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return DeleteTreeAt(dirfd, name, false);
    return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
}

bool RepairTreePermissionsAt(int fd, const RepairRule& rule, bool* changed, std::vector<std::string>* removed) {
    struct stat root;
    if (fd < 0 || fstat(fd, &root) != 0 || (!S_ISDIR(root.st_mode) && !S_ISREG(root.st_mode))) return false;
    // A root that already has its kind is taken to hold a tree that has it.
    if (!RepairMayChange(rule, root) || ((root.st_mode & 07777) == RepairedMode(rule, root) &&
                                         (rule.rootOnly ? root.st_uid == 0 && root.st_gid == 0
                                                        : rule.group == kAnyGroup || root.st_gid == rule.group))) {
        return true;
    }
    bool ok = RepairEntryAt(fd, root, rule, changed);
    if (S_ISDIR(root.st_mode)) {
        RepairWalk walk{rule, root.st_dev, changed, removed};
        ok = RepairBelow(fd, &walk, std::string()) && ok;
    }
    return ok;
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
                    RepairTreePermissionsAt(fd, RepairRuleOfThisRun(st));
    close(fd);
    return ok;
}

void FollowTreeKindOfFile(int dirfd, int fd) {
    struct stat holder, made;
    if (fstat(dirfd, &holder) != 0 || (holder.st_mode & (S_ISGID | S_IWGRP)) != (S_ISGID | S_IWGRP)) return;
    if (fstat(fd, &made) != 0 || !S_ISREG(made.st_mode)) return;
    const mode_t wanted = (made.st_mode & 0111) != 0 ? 0775 : 0664;
    if ((made.st_mode & 07777) != wanted) fchmod(fd, wanted);
}

void FollowTreeKind(int dirfd, const char* name) {
    struct stat holder, made;
    if (fstat(dirfd, &holder) != 0 || (holder.st_mode & (S_ISGID | S_IWGRP)) != (S_ISGID | S_IWGRP)) return;
    if (fstatat(dirfd, name, &made, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(made.st_mode)) return;
    const int fd = OpenEntry(dirfd, name, made);
    if (fd < 0) return;
    if ((made.st_mode & 07777) != 02775) ChangeModeOf(fd, 02775);
    close(fd);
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
