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

#include "core/file/platform_tree.h"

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
// Gives the tree's every directory and file the kind the rule keeps
// (core/file/platform_tree.h), through the tree's one walk with its
// take-back: what it removes is added to `removed` (when given) by its
// path below the tree. True only when every change succeeded; `changed`
// (when given) is set when anything was changed. A root that already has
// its kind is taken to hold a tree that has it. Works on handles only,
// never by path, so nothing swapped in meanwhile is followed; a link in
// the path's last place is refused.
bool RepairTreePermissions(const char* path);  // under the rule of this run for the path itself
// The same for the file or directory that the handle `fd` names.
bool RepairTreePermissionsAt(int fd, const RepairRule& rule, bool* changed = nullptr,
                             std::vector<std::string>* removed = nullptr);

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
