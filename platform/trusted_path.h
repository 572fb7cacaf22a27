// Whether a run may rely on a file or folder it did not make itself. What
// another local user can change could make the program run their code, or
// change files it should not, so every place that starts a program, reads
// settings or repairs a tree in a shared or foreign place applies this one
// rule: the path and every folder above it up to "/" is owned by root or by
// the user the run acts for, and none can be written by other users, except
// a folder with the sticky bit (like /tmp or the shared user-data folder),
// where nobody may replace what another owns. Group write is allowed:
// installations are shared through the group. A link on the way counts as
// much as what it leads to.
//
// What runs with root's rights follows the stricter rule beside it: only
// root may change it (owned by root, writable by no group or other user,
// sticky folders excepted), since the group and the user a run acts for
// are not root. Between the two, the owner-only rule is the shared one
// without the group: what the user hands to the elevation helper is
// approved for the user alone, so no other member of a group may swap it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace Platform {

// One file or folder on the way from a path up to "/".
struct PathEntry {
    std::string path;
    mode_t mode = 0;
    uid_t owner = 0;
};

// The rule over `chain`, listed from the path itself up to "/". A link in
// the chain is refused: its target is what counts.
bool IsTrustedChain(const std::vector<PathEntry>& chain, uid_t user, std::string* reason);

// The owner-only rule over `chain`: owned by root or `user`, and writable
// by no group and no other user, sticky folders excepted.
bool IsOwnerOnlyChain(const std::vector<PathEntry>& chain, uid_t user, std::string* reason);

// The entries from the absolute, link-free `path` up to "/"; false (with
// the reason) when one cannot be looked at.
bool CollectPathChain(const std::string& path, std::vector<PathEntry>* chain, std::string* reason);

// Resolves `path` and applies the rule to what it names and to each folder
// above. Each link met on the way, as the path is given and in the links'
// own targets, is looked at before it is followed: it must belong to root
// or `user` (to root alone when this process has administrator rights,
// which a link of the user it acts for must never steer) and sit in a
// folder that passes the rule, else the path is refused whatever it leads
// to. `resolved` (when given) receives the
// resolved path, which callers then use, so that no link is read twice.
bool CheckTrustedPath(const std::string& path, uid_t user, std::string* resolved, std::string* reason);

// CheckTrustedPath under the owner-only rule, for the links on the way
// and their folders too.
bool CheckOwnerOnlyPath(const std::string& path, uid_t user, std::string* resolved, std::string* reason);

// Resolves the existing `path` through trusted links alone, as
// CheckTrustedPath does, without applying the rule to what it names: for a
// caller that then works below the link-free result by descriptor.
bool ResolveTrustedLinks(const std::string& path, uid_t user, std::string* resolved, std::string* reason);

// The descriptor form of CheckTrustedFolder, for work that must never act
// on a path looked at before: opens `path` name by name from "/", each
// name without following a link (O_NOFOLLOW), and checks each folder on
// the descriptor it opened: owned by root or `user`, writable by no other
// user (sticky folders excepted). A link on the way is followed only when
// it is root's, or, in a run without administrator rights, the user's, in
// a folder that passed. -1 with the reason otherwise; the descriptor
// (O_RDONLY, O_DIRECTORY) is the caller's to close.
int OpenTrustedFolder(const std::string& path, uid_t user, std::string* reason);

// For a folder a run writes, lists or deletes in (never one whose content
// it relies on): OpenTrustedFolder's walk, with its rule on links, but
// folders of any owner are walked, as long as no other user may write
// them (sticky folders excepted): each is held by its descriptor, so
// whoever may rename entries in one can lead the walk only into another
// folder of their own, never through a link to somewhere else. Each folder
// missing on the way is made (mkdirat with `mode`, less the file-creation
// mask) in the folder opened before it, then opened as if it had been
// there; `made` is told of each folder it made (the open folder holding it
// and its name) before it is opened, so that it takes the kind of its
// tree. For a run with root's rights in a tree that users share, whose
// folders a user's own run may have made.
int OpenOrMakeTrustedFolder(const std::string& path, uid_t user, mode_t mode,
                            const std::function<void(int dirfd, const char* name)>& made, std::string* reason);

// OpenTrustedFolder for the folder that holds `path`, whose last name
// (never "", "." or "..") goes to `name`.
int OpenTrustedParent(const std::string& path, uid_t user, std::string* name, std::string* reason);

// Whether what the descriptor `fd` names (at `path`, for the reason)
// passes the rule on its own: owned by root or `user`, writable by no
// other user unless it is a sticky folder.
bool DescriptorIsTrusted(int fd, const std::string& path, uid_t user, std::string* reason);

// CheckTrustedPath for a folder that must exist as one.
bool CheckTrustedFolder(const std::string& path, uid_t user, std::string* reason);

// For a folder about to be made (with its missing parents): the nearest
// folder that exists at or above `path` passes CheckTrustedFolder, so that
// nothing is made through another user's link or inside their folder.
bool CheckTrustedPlaceToMake(const std::string& path, uid_t user, std::string* reason);

// A bundle that a program may be started from: the bundle folder and its
// executable (resolved) pass the rule, and the executable is a regular file
// that may be executed. `executable` (when given) receives the resolved
// executable.
bool CheckTrustedBundle(const std::string& bundle, uid_t user, std::string* executable, std::string* reason);

// CheckTrustedPath under the root-only rule: the links on the way are
// root's in folders only root may change, and so is what the path names
// and every folder above it.
bool CheckRootOnlyPath(const std::string& path, std::string* resolved, std::string* reason);

// A program that may be run with root's rights: for a bundle folder, the
// folder and everything in it (its settings, libraries and resources steer
// the program too) pass the root-only rule, and so does its executable;
// for a file, the file. The program is a regular file that may be
// executed. `executable` (when given) receives the resolved executable,
// which the caller then starts.
bool CheckRootOnlyProgram(const std::string& path, std::string* executable, std::string* reason);

}  // namespace Platform
