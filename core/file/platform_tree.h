// The platform tree: the one folder tree ("<shared>/Halcyra") that root's
// runs and every user's runs share, one after another, and the one rule by
// which every run keeps it. The tree is always of one of two kinds:
//
//   root's tree   made by a run as root for root: every entry root's (owner
//                 and group), folders and programs 0755, data files 0644.
//   shared tree   made or repaired by a run for a user: group G (the top's
//                 group when the user is a member, else the user's primary
//                 group), folders 2775, programs 0775, data files 0664.
//
// Nobody else ever writes. The members of G trust each other; nobody else
// is trusted. A run with root's rights gives the folders and programs of
// the tree to root (group G in a shared tree), and takes back what others
// left: links root does not own, other users' sockets in root's tree, and
// every program or bundle that someone the run does not trust could have
// changed, which is then not installed (the road installs it again from
// its signed package). Every program a run starts passes the trust check
// of that run: nobody but root, its user and the members of its G could
// have written it or any folder above it.
//
// Everything works on descriptors: the walk goes from open folder to open
// folder, never follows a link, never leaves the tree's file system, and
// changes each entry through a handle on the entry itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Valdrex {
namespace File {

constexpr uid_t kAnyOwner = static_cast<uid_t>(-1);
constexpr gid_t kAnyGroup = static_cast<gid_t>(-1);

// The rule a run keeps the tree by.
struct RepairRule {
    // Root's tree (else a shared one).
    bool rootOnly = false;
    // Only entries of this owner are changed, the others left as they are.
    uid_t owner = kAnyOwner;
    // A shared tree's group G; kAnyGroup leaves each entry's group.
    gid_t group = kAnyGroup;
    // The run has root's rights: it gives folders and programs to root and
    // takes back what others left in the tree.
    bool rootsRights = false;
    // The user the run acts for (trusted beside root and G's members).
    uid_t user = kAnyOwner;
};

namespace PlatformTree {

enum class Kind { Roots, Shared };

// The group G a run for `user` gives a shared tree whose top has `topGroup`:
// that group when the user is in it, else the user's primary group.
gid_t SharedGroup(uid_t user, gid_t topGroup);
// The rule of this run for the tree whose top `top` describes: root's for
// a run as root for root; shared for a run for a user, with SharedGroup.
RepairRule RuleOfThisRun(const struct stat& top);
// The kind of tree a rule keeps.
inline Kind KindOf(const RepairRule& rule) { return rule.rootOnly ? Kind::Roots : Kind::Shared; }

// Whether the rule lets a repair change the entry `st` describes (a folder,
// or a regular file with one link, of the rule's owner).
bool MayChange(const RepairRule& rule, const struct stat& st);
// The mode the rule gives the entry `st` describes.
mode_t ModeFor(const RepairRule& rule, const struct stat& st);
// Gives the entry that the handle `fd` names (`st` its state) the rule's
// owner, group and mode, where the rule may change it; `changed` (when
// given) is set when anything was changed. False when a change failed.
bool RepairEntry(int fd, const struct stat& st, const RepairRule& rule, bool* changed);

// Whom a run trusts: root alone (a run as root for root), or root, the
// run's user and the members of its G. Membership is read from the user
// database once per owner.
class Trust {
public:
    static Trust RootAlone();
    Trust(uid_t user, gid_t group);
    explicit Trust(const RepairRule& rule);

    bool IsRootAlone() const { return rootAlone_; }
    uid_t User() const { return user_; }
    gid_t Group() const { return group_; }
    bool TrustsOwner(uid_t owner) const;
    // Why someone this run does not trust could have changed the entry
    // `st` describes: its owner, a group that may write and is not G, or
    // others who may write. A sticky folder (when `stickyExcepted`) only
    // lets others add entries of their own, which their owner check then
    // catches. Empty when nobody else could have.
    std::string WhoElseCouldWrite(const struct stat& st, bool stickyExcepted) const;

private:
    Trust(bool rootAlone, uid_t user, gid_t group);
    bool rootAlone_;
    uid_t user_;
    gid_t group_;
    mutable std::map<uid_t, bool> members_;
};

// The trust of this run: root alone for a run as root for root; else root,
// the run's user and G of the tree at `top` (the platform folder; a top
// that is missing, or not root's or the user's, gives the user's primary
// group).
Trust TrustOfThisRun(const std::string& top);
// TrustOfThisRun of the run's platform tree: the one SetTopOfThisRun
// named, else "Halcyra" in the shared user-data folder.
Trust TrustOfThisRun();
void SetTopOfThisRun(const std::string& top);
std::string TopOfThisRun();

// Whether the entry `name` of the open folder `dirfd` (`st` its state) is
// a program (an executable regular file) or a bundle ("*.app" folder with
// its tree) that someone `trust` does not cover could have changed.
bool OthersCouldHaveChanged(int dirfd, const char* name, const struct stat& st, const Trust& trust);

// What a walk changed or found, one entry at a time.
struct Change {
    enum class What {
        Repaired,           // given the rule's owner, group and mode
        RepairFailed,       // a change was refused
        RemovedLink,        // a link root does not own, in a run with root's rights
        RemovedForeign,     // another user's socket or other special entry in root's tree
        RemovedUntrusted,   // a program someone untrusted could have changed: not installed
        RemoveFailed,       // one of the three could not be removed
        LeftLinked,         // a file with more than one link is never changed
    };
    What what;
    std::string path;
    bool folder = false;
};

// What a walk does besides the rule.
struct WalkPlan {
    RepairRule rule;
    // Folder levels below the top still visited; -1 visits all. A folder
    // that needed a repair has its whole tree visited.
    int32_t depth = -1;
    // Give every visited entry the rule's kind; else only the entries that
    // `usable` refuses (with their trees).
    bool everyEntry = true;
    // The run can use the entry as it is (for walks that repair only what
    // they need); null counts every entry as usable.
    std::function<bool(int dirfd, const char* name, int fd, const struct stat& st)> usable;
    // True leaves the entry at `path` alone (not repaired, not entered).
    // `repairing` is set inside a tree that is being given its kind.
    std::function<bool(const std::string& path, const struct stat& st, bool repairing)> skip;
    // Called for each regular file after its repair, with a handle on it.
    std::function<bool(int fd, const struct stat& st, const std::string& path)> file;
    std::function<void(const Change&)> report;
};

// Walks the entry `name` of the open folder `dirfd` (its path `path`, for
// the reports) and its tree by `plan`: first the take-back, then the rule.
// The top itself is repaired but never taken back. True when nothing
// failed.
bool Walk(int dirfd, const char* name, const std::string& path, const WalkPlan& plan);
// The same for the tree below the folder the handle `fd` names, after
// giving that folder itself the rule's kind.
bool WalkOpened(int fd, const std::string& path, const WalkPlan& plan);

// A folder just made as `name` in the open folder `dirfd` takes the kind
// of the tree it was made in: in a shared tree's folder (setgid, group
// writable) it becomes 2775 (its group is the folder's already); in any
// other it stays as made.
void NewFolderTakesKind(int dirfd, const char* name);
// The same for a file just made in the open folder `dirfd` and open as
// `fd`: in a shared tree's folder it becomes 0775 when made executable,
// else 0664.
void NewFileTakesKind(int dirfd, int fd);

// The trust check of a program a run starts: `path` (a bundle folder or a
// program file), every folder above it up to "/" and, for a bundle,
// everything in it, could have been written by nobody `trust` leaves out;
// every link on the way is root's or the user's. A run as root for root
// checks with root alone. `executable` (when given) receives the program
// to start: for a bundle its executable, which must exist.
bool MayStart(const std::string& path, const Trust& trust, std::string* executable, std::string* reason);
// MayStart for a folder that need not hold a program.
bool MayRely(const std::string& path, const Trust& trust, std::string* reason);

}  // namespace PlatformTree
}  // namespace File
}  // namespace Valdrex
