/*
 * Walks a folder tree through open descriptors, gives its entries the owner, group and mode of a
 * rule, removes what the run does not trust, and checks programs before they are started. Walk and
 * WalkOpened share one recursion over a WalkState: Visit decides whether an entry is removed,
 * skipped or opened, VisitOpened repairs it, and VisitBelow lists a folder and calls Visit again.
 * Trust answers who else could have written an entry, for the walk as well as for MayRely and
 * MayStart. SetTopOfThisRun has to come before TrustOfThisRun when the tree is not the default
 * one.
 */
#include "core/file/platform_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/file/app_environment.h"
#include "core/file/directory_tree.h"
#include "core/file/tree_walk.h"
#include "platform/bundle.h"
#include "platform/trusted_path.h"
#include "platform/user.h"

namespace Valdrex {
namespace File {
namespace PlatformTree {
namespace {

// The result is false in every case, so a check can refuse and give its reason in one return
// statement; `reason` may be null.
bool Refuse(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
    return false;
}

bool IsSearchable(const struct stat& st) { return S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0; }

bool IsProgram(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0; }

bool IsBundleName(const char* name) {
    const size_t length = std::strlen(name);
    // Something must stand before the suffix: "a.app" counts, a folder called just ".app" does
    // not.
    return length > 4 && std::strcmp(name + length - 4, ".app") == 0;
}

std::string JoinName(const std::string& path, const char* name) {
    if (path.empty()) return name;
    return path.back() == '/' ? path + name : path + "/" + name;
}

// The primary group of `user`; kAnyGroup when the user database does not know it.
gid_t PrimaryGroup(uid_t user) {
    Platform::UserIdentity identity;
    if (Platform::LookUpUserIdentity(user, &identity, nullptr)) return identity.gid;
    // Without a database entry the process's group still serves for the process's own user. For
    // another user kAnyGroup makes Trust accept no group's members and no group-writable entry.
    return user == getuid() ? getgid() : kAnyGroup;
}

// Whether someone `trust` leaves out could have changed the entry or, for
// a bundle's folder, anything in it.
bool Untrusted(const struct stat& st, const Trust& trust) { return !trust.WhoElseCouldWrite(st, false).empty(); }

// `rootsLinks`: a link that root does not own counts as well (a run with
// root's rights removes it, which would leave the bundle changed).
bool TreeUntrusted(int folder, dev_t device, const Trust& trust, bool rootsLinks, std::string* where) {
    bool found = false;
    TreeWalk walk;
    walk.device = device;
    walk.stopOnFailure = true;
    const bool listed = WalkBelow(
        folder, walk,
        [&](int, const char* name, const struct stat& st) {
            if (Untrusted(st, trust) || (rootsLinks && S_ISLNK(st.st_mode) && st.st_uid != 0)) {
                found = true;
                if (where != nullptr) *where = name;
            }
            // Asks the walk to stop at the first hit, so `where` holds that entry's bare name,
            // without the folders it lies in.
            return !found;
        },
        &LeaveAsIs);
    return found || !listed;  // what cannot be looked at cannot be trusted either
}

// OthersCouldHaveChanged, with `rootsLinks` as for TreeUntrusted.
bool ChangeableByOthers(int dirfd, const char* name, const struct stat& st, const Trust& trust, bool rootsLinks) {
    // A data file never counts, whoever could have written it, and neither does a folder without a
    // bundle's name; the walk judges what such a folder holds entry by entry.
    if (S_ISREG(st.st_mode)) return IsProgram(st) && Untrusted(st, trust);
    if (!S_ISDIR(st.st_mode) || !IsBundleName(name)) return false;
    if (Untrusted(st, trust)) return true;
    const int entry = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) return false;
    struct stat opened;
    const bool found = fstat(entry, &opened) == 0 && opened.st_ino == st.st_ino &&
                       TreeUntrusted(entry, st.st_dev, trust, rootsLinks, nullptr);
    close(entry);
    return found;
}

// The entry is not installed for a run that takes the tree back: someone
// it does not trust could have changed it, it holds a link that the run
// removes, or it is a program that would stay another user's (a second
// link keeps any repair off it).
bool NotInstalled(int dirfd, const char* name, const struct stat& st, const Trust& trust) {
    if (IsProgram(st) && st.st_uid != 0 && st.st_nlink > 1) return true;
    return ChangeableByOthers(dirfd, name, st, trust, true);
}

bool RemoveEntryAt(int dirfd, const char* name, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return DeleteTreeAt(dirfd, name, false);
    // An entry that is already gone counts as removed.
    return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
}

// What one walk carries through the recursion. `plan` is only referenced, so it must outlive the
// walk. `level` counts the folders below the top (0 there), while `depth` counts the levels still
// allowed, -1 for no limit. `repairing` is set where every entry gets the rule's kind. `ok` goes
// from true to false and never back.
struct WalkState {
    const WalkPlan& plan;
    Trust trust;
    dev_t device;
    int level;
    int32_t depth;
    bool repairing;
    bool ok;
};

void Report(const WalkState& s, Change::What what, const std::string& path, bool folder) {
    if (s.plan.report) s.plan.report(Change{what, path, folder});
}

void VisitBelow(int fd, const std::string& path, bool repaired, WalkState* s);

// The entry open as `fd` (`dirfd` and `name` its place, or -1 and null for
// the top of WalkOpened): the rule, then its tree.
void VisitOpened(int dirfd, const char* name, int fd, const struct stat& st, const std::string& path,
                 WalkState* s) {
    const RepairRule& rule = s->plan.rule;
    const bool mayChange = MayChange(rule, st);
    if (!mayChange && S_ISREG(st.st_mode) && st.st_nlink > 1) Report(*s, Change::What::LeftLinked, path, false);
    const auto usable = [&] {
        // With no test in the plan, or no parent folder to hand to it (`dirfd` -1), the entry
        // counts as usable.
        return !s->plan.usable || dirfd < 0 || s->plan.usable(dirfd, name, fd, st);
    };
    // `repairing` is tested first, so `usable` is asked here only in a walk that repairs by need,
    // where just the entries it refuses are changed.
    const bool needsRepair = mayChange && (s->repairing || !usable());
    bool changed = false;
    const bool fixed = needsRepair && RepairEntry(fd, st, rule, &changed);
    const bool folder = S_ISDIR(st.st_mode);
    if (needsRepair) {
        // `usable` is asked again: a repair whose steps all worked but which leaves the entry
        // refused is reported as failed too.
        if (fixed && usable()) {
            if (changed) Report(*s, Change::What::Repaired, path, folder);
        } else {
            Report(*s, Change::What::RepairFailed, path, folder);
            s->ok = false;
        }
    }
    if (!folder) {
        if (s->plan.file && !s->plan.file(fd, st, path)) s->ok = false;
        return;
    }
    // After a successful repair the folder's whole tree gets the rule's kind. After a failed one
    // the folder is still entered, with the depth and `repairing` it had before.
    VisitBelow(fd, path, needsRepair && fixed, s);
}

void Visit(int dirfd, const char* name, const struct stat& st, const std::string& path, WalkState* s) {
    // Nothing on another file system is the tree's (a mount inside it).
    if (st.st_dev != s->device) return;
    const RepairRule& rule = s->plan.rule;
    // False at level 0, so a walk never removes its own top. Also false for a rule without root's
    // rights, which therefore leaves links and special entries alone and removes no program.
    const bool takesBack = s->level > 0 && (rule.rootOnly || rule.rootsRights);
    if (S_ISLNK(st.st_mode)) {
        // A link that root does not own would steer root's next run.
        if (!takesBack || !rule.rootsRights || st.st_uid == 0) return;
        if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) {
            Report(*s, Change::What::RemovedLink, path, false);
        } else {
            Report(*s, Change::What::RemoveFailed, path, false);
            s->ok = false;
        }
        return;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        // Every entry of root's tree is root's: another user's socket (of
        // their agent) goes; nothing else of these kinds is touched.
        if (takesBack && rule.rootOnly && st.st_uid != 0 && unlinkat(dirfd, name, 0) == 0) {
            Report(*s, Change::What::RemovedForeign, path, false);
        }
        return;
    }
    // Comes before plan.skip, so a caller cannot keep an untrusted program by skipping it. It also
    // has to come before the repair, which could give the entry an owner and mode that pass the
    // trust check.
    if (takesBack && NotInstalled(dirfd, name, st, s->trust)) {
        if (RemoveEntryAt(dirfd, name, st)) {
            Report(*s, Change::What::RemovedUntrusted, path, S_ISDIR(st.st_mode));
        } else {
            Report(*s, Change::What::RemoveFailed, path, S_ISDIR(st.st_mode));
            s->ok = false;
        }
        return;
    }
    if (s->plan.skip && s->plan.skip(path, st, s->repairing)) return;
    const int fd = OpenEntry(dirfd, name, st);
    if (fd < 0) return;  // swapped or gone since it was looked at
    VisitOpened(dirfd, name, fd, st, path, s);
    close(fd);
}

void VisitBelow(int fd, const std::string& path, bool repaired, WalkState* s) {
    const int32_t depth = s->depth;
    // A repaired folder is entered even with no levels left. With a plan depth of 1 and nothing
    // repaired, the top's entries are visited at depth 0 and what lies inside them is not.
    if (depth == 0 && !repaired) return;
    if (s->level >= kMaxTreeDepth) {
        s->ok = false;
        return;
    }
    const int listing = OpenListing(fd);
    if (listing < 0) {
        s->ok = false;
        return;
    }
    // The changes to `depth`, `repairing` and `level` hold for this folder's entries only. They
    // are undone after the listing; otherwise the next sibling would inherit a repair made here.
    const bool wasRepairing = s->repairing;
    s->depth = repaired || depth == -1 ? -1 : depth - 1;
    s->repairing = wasRepairing || repaired;
    ++s->level;
    const bool listed = ForEachEntry(listing, [&](const char* entry) {
        struct stat st;
        if (fstatat(listing, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished between the listing and this lookup is no failure. Any other
            // error marks the walk as failed, but the entries after it are still visited.
            if (errno != ENOENT) s->ok = false;
            return;
        }
        Visit(listing, entry, st, JoinName(path, entry), s);
    });
    if (!listed) s->ok = false;
    --s->level;
    s->repairing = wasRepairing;
    s->depth = depth;
    close(listing);
}

// Every folder from the link-free `path` up to "/" passes `trust`; the
// entry itself is never excepted as a sticky folder.
bool ChainPasses(const std::string& path, const Trust& trust, std::string* reason) {
    // Goes up one folder at a time: "/opt/x.app", "/opt", "/". The path has to be absolute, since
    // only reaching "/" ends the loop with success.
    std::string at = path;
    bool first = true;
    for (;;) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) return Refuse(reason, "cannot inspect " + at + ": " + std::strerror(errno));
        if (S_ISLNK(st.st_mode)) return Refuse(reason, at + " is a link");
        // The sticky exception holds only for the folders above: others cannot replace an entry
        // there that they do not own, but they could add files to the checked folder itself.
        const std::string who = trust.WhoElseCouldWrite(st, !first);
        if (!who.empty()) return Refuse(reason, at + ": " + who);
        if (at == "/") return true;
        const size_t slash = at.find_last_of('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
        first = false;
    }
}

// The trust check without the program: `resolved` receives the link-free path.
bool Relies(const std::string& path, const Trust& trust, std::string* resolved, std::string* reason) {
    // Links are resolved first so that the chain check runs on the real folders; that check
    // refuses any link it still meets.
    if (!Platform::ResolveTrustedLinks(path, trust.User(), resolved, reason)) return false;
    if (!ChainPasses(*resolved, trust, reason)) return false;
    struct stat st;
    if (lstat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    // Everything a bundle holds (settings, libraries, resources) steers
    // the program, not only its executable.
    const int folder = open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return Refuse(reason, "cannot open " + *resolved + ": " + std::strerror(errno));
    std::string where;
    const bool untrusted = TreeUntrusted(folder, st.st_dev, trust, false, &where);
    close(folder);
    if (untrusted) {
        // `where` stays empty when the walk failed without finding an entry, hence the two texts.
        return Refuse(reason, *resolved + " holds " + (where.empty() ? std::string("entries that cannot be looked at")
                                                                      : "'" + where + "'") +
                                  ", which someone else could have changed");
    }
    return true;
}

}  // namespace

gid_t SharedGroup(uid_t user, gid_t topGroup) {
    Platform::UserIdentity identity;
    if (!Platform::LookUpUserIdentity(user, &identity, nullptr)) return topGroup;
    // A user with primary group 20 who is also in group 80 gets 80 for a top of group 80, but 20
    // for a top of group 0.
    if (identity.gid == topGroup) return topGroup;
    for (gid_t group : identity.groups) {
        if (group == topGroup) return topGroup;
    }
    return identity.gid;
}

RepairRule RuleOfThisRun(const struct stat& top) {
    const uid_t user = Platform::UserId();
    const bool rootsRights = Platform::IsAdministrator();
    // Root's rights alone do not make it root's tree: such a run for user 501 gets the shared rule
    // below with rootsRights set.
    if (rootsRights && user == 0) return {true, kAnyOwner, 0, true, 0};
    return {false, kAnyOwner, SharedGroup(user, top.st_gid), rootsRights, user};
}

bool MayChange(const RepairRule& rule, const struct stat& st) {
    // A change of owner or mode reaches a file through all its links, also those outside the tree,
    // so only a file with a single link qualifies. Folders are exempt, as their link count
    // commonly exceeds one by itself.
    if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) return false;
    return rule.owner == kAnyOwner || st.st_uid == rule.owner;
}

mode_t ModeFor(const RepairRule& rule, const struct stat& st) {
    const bool searchable = IsSearchable(st);
    if (rule.rootOnly) return searchable ? 0755 : 0644;
    // The setgid bit makes new entries take the folder's group. NewFileTakesKind and
    // NewFolderTakesKind recognise a shared folder by this bit together with group write.
    if (S_ISDIR(st.st_mode)) return 02775;
    return searchable ? 0775 : 0664;
}

bool RepairEntry(int fd, const struct stat& st, const RepairRule& rule, bool* changed) {
    if (!MayChange(rule, st)) return true;
    // Folders and programs are root's after a run with root's rights, so
    // no user keeps an owner's rights over them; data stays its owner's.
    const uid_t owner = rule.rootOnly || (rule.rootsRights && IsSearchable(st)) ? 0 : st.st_uid;
    // With rootsRights and group 80 in a shared tree, a 0755 program of uid 501 ends as root's,
    // group 80, mode 0775; a 0600 data file stays with uid 501 and ends as group 80, mode 0664.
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
    const mode_t wanted = ModeFor(rule, now);
    // The set-id and sticky bits are compared too, so a program of mode 04755 loses its setuid
    // bit. This step runs even after a failed change of owner, which still makes the result false.
    if ((now.st_mode & 07777) != wanted) {
        const bool moded = ChangeModeOf(fd, wanted);
        if (moded && changed != nullptr) *changed = true;
        ok = moded && ok;
    }
    return ok;
}

Trust::Trust(bool rootAlone, uid_t user, gid_t group) : rootAlone_(rootAlone), user_(user), group_(group) {}

Trust Trust::RootAlone() { return Trust(true, 0, 0); }

Trust::Trust(uid_t user, gid_t group) : Trust(false, user, group) {}

Trust::Trust(const RepairRule& rule) : Trust(rule.rootOnly, rule.rootOnly ? 0 : rule.user, rule.rootOnly ? 0 : rule.group) {}

bool Trust::TrustsOwner(uid_t owner) const {
    if (owner == 0) return true;
    if (rootAlone_) return false;
    if (owner == user_) return true;
    if (group_ == kAnyGroup) return false;
    const auto known = members_.find(owner);
    if (known != members_.end()) return known->second;
    Platform::UserIdentity identity;
    bool member = false;
    if (Platform::LookUpUserIdentity(owner, &identity, nullptr)) {
        member = identity.gid == group_;
        for (gid_t group : identity.groups) member = member || group == group_;
    }
    // A failed lookup is remembered as well, so an owner the database does not know stays
    // untrusted for the life of this object.
    members_.emplace(owner, member);
    return member;
}

std::string Trust::WhoElseCouldWrite(const struct stat& st, bool stickyExcepted) const {
    // The owner is checked first, because an owner can grant itself write access whatever the mode
    // says, and the owner of a sticky folder can replace entries in it.
    if (!TrustsOwner(st.st_uid)) return "it belongs to uid " + std::to_string(st.st_uid);
    // A link's own mode bits do not govern who may change it, so its owner alone decides.
    if (S_ISLNK(st.st_mode)) return {};
    // In a sticky folder nobody may replace what another owns.
    const bool sticky = stickyExcepted && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if (sticky) return {};
    if ((st.st_mode & S_IWOTH) != 0) return "other users may write it";
    // With G 80, an entry of mode 0775 passes when its group is 80, while group 20 gives "its
    // group (gid 20) may write it". With root alone no writing group passes.
    if ((st.st_mode & S_IWGRP) != 0 && (rootAlone_ || st.st_gid != group_))
        return "its group (gid " + std::to_string(st.st_gid) + ") may write it";
    return {};
}

Trust TrustOfThisRun(const std::string& top) {
    const uid_t user = Platform::UserId();
    if (Platform::IsAdministrator() && user == 0) return Trust::RootAlone();
    struct stat st;
    // Someone else's folder must not choose the group that is trusted, so the top's group counts
    // only when root or the user owns it. lstat keeps a link from standing in for the folder.
    const bool topIsOurs = !top.empty() && lstat(top.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                           (st.st_uid == 0 || st.st_uid == user);
    return Trust(user, topIsOurs ? SharedGroup(user, st.st_gid) : PrimaryGroup(user));
}

namespace {
std::mutex g_topMutex;
std::string g_top;
}  // namespace

void SetTopOfThisRun(const std::string& top) {
    std::lock_guard<std::mutex> lock(g_topMutex);
    g_top = top;
}

std::string TopOfThisRun() {
    {
        std::lock_guard<std::mutex> lock(g_topMutex);
        // The caller gets a copy made under the lock, so a later SetTopOfThisRun does not affect
        // it. Setting an empty top brings back the default, which is looked up after the lock is
        // released.
        if (!g_top.empty()) return g_top;
    }
    char shared[1024] = {};
    // Without a shared folder the top is empty, and TrustOfThisRun then falls back to the primary
    // group in a run for a user.
    if (!App::GetSharedDataFolder(shared, static_cast<int>(sizeof shared)) || shared[0] == '\0') return {};
    return std::string(shared) + "/Halcyra";
}

Trust TrustOfThisRun() { return TrustOfThisRun(TopOfThisRun()); }

bool OthersCouldHaveChanged(int dirfd, const char* name, const struct stat& st, const Trust& trust) {
    return ChangeableByOthers(dirfd, name, st, trust, false);
}

bool Walk(int dirfd, const char* name, const std::string& path, const WalkPlan& plan) {
    struct stat st;
    // A missing entry leaves nothing to do and counts as success; any other error is a failure.
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    WalkState state{plan, Trust(plan.rule), st.st_dev, 0, plan.depth, plan.everyEntry, true};
    Visit(dirfd, name, st, path, &state);
    return state.ok;
}

bool WalkOpened(int fd, const std::string& path, const WalkPlan& plan) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) return false;
    WalkState state{plan, Trust(plan.rule), st.st_dev, 0, plan.depth, plan.everyEntry, true};
    // The top goes in without a parent folder or name and does not pass through Visit, so neither
    // plan.usable nor plan.skip is asked about it.
    VisitOpened(-1, nullptr, fd, st, path, &state);
    return state.ok;
}

void NewFileTakesKind(int dirfd, int fd) {
    struct stat holder, made;
    // Both bits must be set: a 02775 folder passes, a 0755 or plain 0775 one does not. In a
    // passing folder a file made 0600 under a strict umask becomes 0664, and one made 0700 becomes
    // 0775.
    if (fstat(dirfd, &holder) != 0 || (holder.st_mode & (S_ISGID | S_IWGRP)) != (S_ISGID | S_IWGRP)) return;
    if (fstat(fd, &made) != 0 || !S_ISREG(made.st_mode)) return;
    const mode_t wanted = (made.st_mode & 0111) != 0 ? 0775 : 0664;
    if ((made.st_mode & 07777) != wanted) fchmod(fd, wanted);
}

void NewFolderTakesKind(int dirfd, const char* name) {
    struct stat holder, made;
    if (fstat(dirfd, &holder) != 0 || (holder.st_mode & (S_ISGID | S_IWGRP)) != (S_ISGID | S_IWGRP)) return;
    if (fstatat(dirfd, name, &made, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(made.st_mode)) return;
    // The mode is changed through a handle, not by name, since the name could come to stand for
    // something else after the lookup.
    const int fd = OpenEntry(dirfd, name, made);
    if (fd < 0) return;
    if ((made.st_mode & 07777) != 02775) ChangeModeOf(fd, 02775);
    close(fd);
}

bool MayRely(const std::string& path, const Trust& trust, std::string* reason) {
    if (trust.IsRootAlone()) return Platform::CheckRootOnlyPath(path, nullptr, reason);
    std::string resolved;
    return Relies(path, trust, &resolved, reason);
}

bool MayStart(const std::string& path, const Trust& trust, std::string* executable, std::string* reason) {
    if (trust.IsRootAlone()) return Platform::CheckRootOnlyProgram(path, executable, reason);
    std::string resolved;
    if (!Relies(path, trust, &resolved, reason)) return false;
    // Starts as the checked path and is replaced by the link-free executable when that path is a
    // bundle. `executable` is written only once the last check below has passed.
    std::string program = resolved;
    struct stat st;
    if (stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const std::string inside = Platform::BundleExecutablePath(resolved);
        if (inside.empty()) return Refuse(reason, path + " holds no program");
        // Its executable may lie elsewhere through a link: checked as well.
        if (!Relies(inside, trust, &program, reason)) return false;
    }
    if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse(reason, program + " is not a regular file");
    if ((st.st_mode & 0111) == 0) return Refuse(reason, program + " cannot be executed");
    if (executable != nullptr) *executable = program;
    return true;
}

}  // namespace PlatformTree
}  // namespace File
}  // namespace Valdrex
