// Whether the current user may read, write or execute a path, and opening
// up a shared directory tree's permissions. Shared access is given through
// the group: nothing here makes a path writable by other users, and tree
// walks never follow symbolic links nor cross into other file systems.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Valdrex {
namespace File {

enum : uint32_t { ACCESS_READ = 0x1, ACCESS_WRITE = 0x2, ACCESS_EXECUTE = 0x4 };

// Writable also when a fresh probe directory "<path>.temp_827236_" can be
// made beside the path (and is removed again).
bool CheckAccess(const char* path, uint32_t flags);
// On the mode bits alone; true for a missing path.
bool CheckPosixPermissions(const char* path, uint32_t flags);
// The same for an entry opened without following links: `fd` names it (a
// handle that grants nothing, O_PATH, will do), `dirfd` is its open folder
// and `name` its name there (for the write probe beside it).
bool CheckAccessAt(int dirfd, const char* name, int fd, uint32_t flags);
// What a permission repair makes of the platform tree (one tree serves
// root's runs and every user's). Root's tree, kept by a run as root for
// root: every entry root's (owner and group), folders and programs 0755,
// data files 0644. A shared tree, kept by a run for a user: group G,
// folders setgid and group-writable (2775), programs 0775, data 0664.
// Data files never become executable, other users never write, and a
// regular file with more than one link (it may be someone's file linked
// in) is never changed.
constexpr uid_t kAnyOwner = static_cast<uid_t>(-1);
constexpr gid_t kAnyGroup = static_cast<gid_t>(-1);
struct RepairRule {
    bool rootOnly = false;
    // Only entries of this owner are changed, the others left as they are.
    uid_t owner = kAnyOwner;
    // A shared tree's group G; kAnyGroup leaves each entry's group.
    gid_t group = kAnyGroup;
};
// The rule of this run for the tree whose top `top` describes: root's for
// a run as root for root; shared for a run for a user, with the top's
// group when the user is a member, else the user's primary group.
RepairRule RepairRuleOfThisRun(const struct stat& top);
// The group G a run for `user` gives a shared tree whose top has `topGroup`.
gid_t SharedTreeGroup(uid_t user, gid_t topGroup);
// Whether the rule lets a repair change the entry `st` describes.
bool RepairMayChange(const RepairRule& rule, const struct stat& st);
// The mode the rule gives the entry `st` describes.
mode_t RepairedMode(const RepairRule& rule, const struct stat& st);
// Gives the entry that the handle `fd` names (`st` its state) the rule's
// owner, group and mode, where the rule may change it; `changed` (when
// given) is set when anything was changed. False when a change failed.
bool RepairEntryAt(int fd, const struct stat& st, const RepairRule& rule, bool* changed);
// In root's tree, whether the entry `name` of the open folder `dirfd` is a
// program someone else could have changed (owned by another user, or
// writable by group or others), or a bundle ("*.app" folder) holding any
// entry someone else could have changed: root never runs it, it is not
// installed.
bool OthersCouldHaveChanged(int dirfd, const char* name, const struct stat& st);
// Removes such an entry (the folder with its tree), by descriptor.
bool RemoveEntryAt(int dirfd, const char* name, const struct stat& st);
// Gives the rule's owner, group and modes to the tree's every directory
// and file that the rule may change (links, other kinds of entries and
// other file systems are skipped; a link in the path's last place is
// refused); under root's rule, what OthersCouldHaveChanged finds is
// removed, its path below the tree added to `removed` (when given). True
// only when every change succeeded; `changed` as above. Works on handles
// only, never by path, so nothing swapped in meanwhile is followed.
bool RepairTreePermissions(const char* path);  // under RepairRuleOfThisRun of the path itself
// The same for the file or directory that the handle `fd` names.
bool RepairTreePermissionsAt(int fd, const RepairRule& rule, bool* changed = nullptr,
                             std::vector<std::string>* removed = nullptr);
// A folder just made as `name` in the open folder `dirfd` takes the kind
// of the tree it was made in: in a shared tree's folder (setgid, group
// writable) it becomes 2775 (its group is the folder's already); in any
// other it stays as made.
void FollowTreeKind(int dirfd, const char* name);
// The same for a file just made in the open folder `dirfd` and open as
// `fd`: in a shared tree's folder it becomes 0775 when made executable,
// else 0664.
void FollowTreeKindOfFile(int dirfd, int fd);

// Selector 1: the preferences folder; others: "Valdrex" in the shared
// user-data folder. Empty when the folder cannot be found.
std::string GetSharedFolderPath(int selector);
// Repairs the folder's tree when it exists, else makes it (under the
// inherited file-creation mask); false, touching nothing, when it or a
// folder above it fails the trusted-path rule (platform/trusted_path.h).
bool EnsureSharedFolder(int selector);
bool CanReadSharedFolder(int selector);
// Sets the tree's every directory and file to 0775; stops at the first failure.
bool MakeTreeWritable(const char* path);
// Before a run with administrator rights starts what it put into a shared
// tree (the newer setup it extracted below the shared folder `base`): every
// folder from `base` down to `path`'s folder becomes root's (a folder of
// `user`, whom the run acts for, is taken over with its group kept; one of
// anybody else is refused), and one that others may write (the group's
// shared folders) gets the sticky bit, so that they may still add entries
// but never rename or replace root's; `path`'s own tree, all root's, loses
// group and other write. False, with the reason, when an entry is another
// user's or `path` does not lie below `base`. Works on handles only, never
// following a link.
bool KeepTreeForRoot(const std::string& base, const std::string& path, uid_t user, std::string* reason);

}  // namespace File
}  // namespace Valdrex
