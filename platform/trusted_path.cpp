#include "platform/trusted_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/bundle.h"
#include "platform/path_text.h"
#include "platform/user.h"

namespace Platform {

namespace {

// As many links as the kernel follows for one path.
constexpr int kMaxLinks = 40;
// Deeper than any bundle goes.
constexpr int kMaxTreeDepth = 64;
// Folders one walk makes at most, those made and removed again by someone
// else meanwhile included.
constexpr int kMaxMakes = 256;

bool Refuse(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
    return false;
}

// Splits `path` into its names, the empty ones left out.
void AppendNames(const std::string& path, std::vector<std::string>* names) {
    size_t begin = 0;
    while (begin < path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (end > begin) names->push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
}

// Who may change what a run relies on: root and the run's user, sharing
// through the group (Shared); root and the run's user alone, no group
// (OwnerOnly); or root alone (RootOnly). Where a run only writes, walking
// on descriptors (AnyOwner): any owner, but no folder others may write
// unless sticky.
enum class Rule { Shared, OwnerOnly, RootOnly, AnyOwner };

bool PassesRule(const std::vector<PathEntry>& chain, Rule rule, uid_t user, std::string* reason) {
    if (rule == Rule::RootOnly) user = 0;
    if (chain.empty()) return Refuse(reason, "nothing to check");
    for (const PathEntry& entry : chain) {
        if (S_ISLNK(entry.mode)) return Refuse(reason, entry.path + " is a link");
        if (rule != Rule::AnyOwner && entry.owner != 0 && entry.owner != user)
            return Refuse(reason, entry.path + " belongs to another user (uid " + std::to_string(entry.owner) + ")");
        // In a sticky folder nobody may replace what another owns.
        const bool stickyFolder = S_ISDIR(entry.mode) && (entry.mode & S_ISVTX) != 0;
        if ((entry.mode & S_IWOTH) != 0 && !stickyFolder)
            return Refuse(reason, entry.path + " can be written by other users");
        const bool groupMayWrite = rule == Rule::Shared || rule == Rule::AnyOwner;
        if (!groupMayWrite && (entry.mode & S_IWGRP) != 0 && !stickyFolder)
            return Refuse(reason, entry.path + " can be written by its group");
    }
    return true;
}

bool FolderChainPasses(const std::string& folder, Rule rule, uid_t user, std::string* reason) {
    std::vector<PathEntry> chain;
    return CollectPathChain(folder, &chain, reason) && PassesRule(chain, rule, user, reason);
}

// How one walk of a path treats what it meets.
struct WalkOptions {
    Rule rule = Rule::Shared;
    // Each folder is checked on its descriptor as it is entered (else only
    // the folders that hold a link, when it is met).
    bool checkEachFolder = false;
    // The path must name a folder.
    bool folder = false;
    // Missing folders on the way are made with this mode (less the
    // file-creation mask), and `made` is told of each; nullptr makes none.
    const std::function<void(int, const char*)>* made = nullptr;
    mode_t makeMode = 0;
};

// The folders open from "/" down to where a walk is, with their paths.
class HeldFolders {
public:
    ~HeldFolders() { Keep(0); }
    void Push(int fd, std::string path) { held_.emplace_back(fd, std::move(path)); }
    // Closes all but the first `count`.
    void Keep(size_t count) {
        while (held_.size() > count) {
            ::close(held_.back().first);
            held_.pop_back();
        }
    }
    size_t Size() const { return held_.size(); }
    int Fd() const { return held_.back().first; }
    const std::string& Path() const { return held_.back().second; }
    // The last one, the caller's now.
    int Take() {
        const int fd = held_.back().first;
        held_.pop_back();
        return fd;
    }
    // Whether every folder held passes the rule, on its descriptor.
    bool Pass(Rule rule, uid_t user, std::string* reason) const {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            struct stat info;
            if (fstat(it->first, &info) != 0)
                return Refuse(reason, "cannot inspect " + it->second + ": " + std::strerror(errno));
            if (!PassesRule({{it->second, info.st_mode, info.st_uid}}, rule, user, reason)) return false;
        }
        return true;
    }

private:
    std::vector<std::pair<int, std::string>> held_;
};

// The one walk behind every resolution here: `path` name by name from "/",
// each name opened on its own (O_PATH, O_NOFOLLOW) below the folder before
// it, the way the kernel resolves it, so nothing renamed meanwhile is
// followed. A link on the way is looked at before it is followed: the link
// itself (never what it names) must belong to root or `user` (to root alone
// when this process has administrator rights: a link of the user it acts
// for would let that user steer root's work), and the folders that hold it
// must pass the rule, since whoever may change either decides where the
// path leads. On success the O_PATH descriptor of what the path names is
// the caller's, and `resolved` (when given) is its link-free path.
int WalkTrusted(const std::string& path, const WalkOptions& options, uid_t user, std::string* resolved,
                std::string* reason) {
    if (options.rule == Rule::RootOnly) user = 0;
    const bool administrator = IsAdministrator();
    if (path.empty()) return Refuse(reason, "cannot resolve an empty path"), -1;
    std::string full = path;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return Refuse(reason, "cannot resolve " + path + ": " + std::strerror(errno)), -1;
        full = JoinPath(cwd, path);
    }
    HeldFolders held;
    auto fail = [reason](const std::string& text) { return Refuse(reason, text), -1; };
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return fail(std::string("cannot open /: ") + std::strerror(errno));
    held.Push(root, "/");
    if (options.checkEachFolder && !held.Pass(options.rule, user, reason)) return -1;
    // The names still to walk, the next one last.
    std::vector<std::string> names;
    AppendNames(full, &names);
    std::vector<std::string> ahead(names.rbegin(), names.rend());
    int links = 0;
    int makes = 0;
    while (!ahead.empty()) {
        const std::string name = ahead.back();
        if (name == "." || name == "..") {
            ahead.pop_back();
            if (name == ".." && held.Size() > 1) held.Keep(held.Size() - 1);
            continue;
        }
        const std::string at = JoinPath(held.Path(), name);
        const int next = openat(held.Fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            if (error != ENOENT || options.made == nullptr || ++makes > kMaxMakes)
                return fail("cannot resolve " + path + ": " + at + ": " + std::strerror(error));
            // Made here, or by someone else meanwhile: either way it is
            // opened and judged as if it had been there.
            if (mkdirat(held.Fd(), name.c_str(), options.makeMode) == 0) {
                (*options.made)(held.Fd(), name.c_str());
            } else if (errno != EEXIST) {
                return fail("cannot make " + at + ": " + std::strerror(errno));
            }
            continue;
        }
        ahead.pop_back();
        struct stat info;
        if (fstat(next, &info) != 0) {
            ::close(next);
            return fail("cannot inspect " + at + ": " + std::strerror(errno));
        }
        if (!S_ISLNK(info.st_mode)) {
            held.Push(next, at);
            if (!S_ISDIR(info.st_mode) && (!ahead.empty() || options.folder))
                return fail("cannot resolve " + path + ": " + at + " is not a folder");
            if (options.checkEachFolder && !PassesRule({{at, info.st_mode, info.st_uid}}, options.rule, user, reason))
                return -1;
            continue;
        }
        char target[PATH_MAX];
        const ssize_t length = readlinkat(next, "", target, sizeof target);
        ::close(next);
        if (info.st_uid != 0 && (info.st_uid != user || administrator))
            return fail("the link " + at + " belongs to " +
                        (info.st_uid == user ? "the user this run acts for" : "another user") + " (uid " +
                        std::to_string(info.st_uid) + ")");
        std::string why;
        if (!options.checkEachFolder && !held.Pass(options.rule, user, &why))
            return fail("the link " + at + " is in a folder others may change: " + why);
        if (++links > kMaxLinks) return fail("cannot resolve " + path + ": too many links");
        if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return fail("cannot read the link " + at);
        const std::string text(target, static_cast<size_t>(length));
        // The target is walked from the folder holding the link, or from
        // "/" when absolute.
        if (text[0] == '/') held.Keep(1);
        names.clear();
        AppendNames(text, &names);
        ahead.insert(ahead.end(), names.rbegin(), names.rend());
    }
    if (resolved != nullptr) *resolved = held.Path();
    return held.Take();
}

// Resolves `path` through trusted links alone (see WalkTrusted): the
// link-free path, for checks that then look at it by path.
bool ResolveThroughTrustedLinks(const std::string& path, Rule rule, uid_t user, std::string* resolved,
                                std::string* reason) {
    WalkOptions options;
    options.rule = rule;
    const int fd = WalkTrusted(path, options, user, resolved, reason);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The walk for a folder that is then worked in: every folder on the way
// passes `rule` on its descriptor; the answer is opened for listing
// (O_RDONLY, O_DIRECTORY).
int OpenFolderWalk(const std::string& path, Rule rule, uid_t user, const std::function<void(int, const char*)>* made,
                   mode_t makeMode, std::string* reason) {
    if (path.empty() || path[0] != '/') return Refuse(reason, "not an absolute path: " + path), -1;
    WalkOptions options;
    options.rule = rule;
    options.checkEachFolder = true;
    options.folder = true;
    options.made = made;
    options.makeMode = makeMode;
    std::string at;
    const int found = WalkTrusted(path, options, user, &at, reason);
    if (found < 0) return -1;
    const int fd = openat(found, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    ::close(found);
    if (fd < 0) Refuse(reason, "cannot open " + at + ": " + std::strerror(error));
    return fd;
}

bool CheckPath(const std::string& path, Rule rule, uid_t user, std::string* resolved, std::string* reason) {
    std::string real;
    if (!ResolveThroughTrustedLinks(path, rule, user, &real, reason)) return false;
    if (!FolderChainPasses(real, rule, user, reason)) return false;
    if (resolved != nullptr) *resolved = real;
    return true;
}

// Every entry below the open folder `fd` (named `path`) is root's and
// writable by nobody else; a link is followed only through CheckPath.
bool TreeIsRootOnly(int fd, const std::string& path, int depth, std::string* reason) {
    if (depth > kMaxTreeDepth) {
        close(fd);
        return Refuse(reason, path + " is nested too deep");
    }
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return Refuse(reason, "cannot list " + path + ": " + std::strerror(errno));
    }
    bool passes = true;
    while (passes) {
        errno = 0;
        const dirent* item = readdir(listing);
        if (item == nullptr) {
            if (errno != 0) passes = Refuse(reason, "cannot list " + path + ": " + std::strerror(errno));
            break;
        }
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        const std::string at = JoinPath(path, name);
        struct stat info;
        if (fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            passes = Refuse(reason, "cannot inspect " + at + ": " + std::strerror(errno));
        } else if (S_ISLNK(info.st_mode)) {
            passes = info.st_uid == 0 ? CheckPath(at, Rule::RootOnly, 0, nullptr, reason)
                                      : Refuse(reason, "the link " + at + " belongs to another user (uid " +
                                                           std::to_string(info.st_uid) + ")");
        } else {
            passes = PassesRule({{at, info.st_mode, info.st_uid}}, Rule::RootOnly, 0, reason);
            if (passes && S_ISDIR(info.st_mode)) {
                const int below = openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                passes = below >= 0 ? TreeIsRootOnly(below, at, depth + 1, reason)
                                    : Refuse(reason, "cannot open " + at + ": " + std::strerror(errno));
            }
        }
    }
    closedir(listing);
    return passes;
}

bool IsExecutableFile(const std::string& path, std::string* reason) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Refuse(reason, path + " is not a regular file");
    if (access(path.c_str(), X_OK) != 0) return Refuse(reason, path + " cannot be executed");
    return true;
}

}  // namespace

bool IsTrustedChain(const std::vector<PathEntry>& chain, uid_t user, std::string* reason) {
    return PassesRule(chain, Rule::Shared, user, reason);
}

bool IsOwnerOnlyChain(const std::vector<PathEntry>& chain, uid_t user, std::string* reason) {
    return PassesRule(chain, Rule::OwnerOnly, user, reason);
}

bool CollectPathChain(const std::string& path, std::vector<PathEntry>* chain, std::string* reason) {
    chain->clear();
    if (path.empty() || path[0] != '/') return Refuse(reason, "not an absolute path: " + path);
    std::string at = path;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    for (;;) {
        struct stat info;
        if (lstat(at.c_str(), &info) != 0) return Refuse(reason, "cannot inspect " + at + ": " + std::strerror(errno));
        chain->push_back({at, info.st_mode, info.st_uid});
        if (at == "/") return true;
        at = ParentFolder(at);
    }
}

bool CheckTrustedPath(const std::string& path, uid_t user, std::string* resolved, std::string* reason) {
    return CheckPath(path, Rule::Shared, user, resolved, reason);
}

bool CheckOwnerOnlyPath(const std::string& path, uid_t user, std::string* resolved, std::string* reason) {
    return CheckPath(path, Rule::OwnerOnly, user, resolved, reason);
}

bool ResolveTrustedLinks(const std::string& path, uid_t user, std::string* resolved, std::string* reason) {
    return ResolveThroughTrustedLinks(path, Rule::Shared, user, resolved, reason);
}

bool DescriptorIsTrusted(int fd, const std::string& path, uid_t user, std::string* reason) {
    struct stat info;
    if (fstat(fd, &info) != 0) return Refuse(reason, "cannot inspect " + path + ": " + std::strerror(errno));
    return PassesRule({{path, info.st_mode, info.st_uid}}, Rule::Shared, user, reason);
}

int OpenTrustedFolder(const std::string& path, uid_t user, std::string* reason) {
    return OpenFolderWalk(path, Rule::Shared, user, nullptr, 0, reason);
}

int OpenOrMakeTrustedFolder(const std::string& path, uid_t user, mode_t mode,
                            const std::function<void(int, const char*)>& made, std::string* reason) {
    return OpenFolderWalk(path, Rule::AnyOwner, user, &made, mode, reason);
}

int OpenTrustedParent(const std::string& path, uid_t user, std::string* name, std::string* reason) {
    std::string bare = path;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    const size_t slash = bare.find_last_of('/');
    const std::string last = slash == std::string::npos ? bare : bare.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return Refuse(reason, "no entry to open in " + path), -1;
    const int fd = OpenTrustedFolder(ParentFolder(bare), user, reason);
    if (fd >= 0) *name = last;
    return fd;
}

bool CheckTrustedFolder(const std::string& path, uid_t user, std::string* reason) {
    std::string resolved;
    if (!CheckTrustedPath(path, user, &resolved, reason)) return false;
    struct stat info;
    if (stat(resolved.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Refuse(reason, path + " is not a folder");
    return true;
}

bool CheckTrustedPlaceToMake(const std::string& path, uid_t user, std::string* reason) {
    if (path.empty() || path[0] != '/') return Refuse(reason, "not an absolute path: " + path);
    std::string at = path;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    struct stat info;
    // A link counts as there: the rule decides whether it may be followed.
    while (at != "/" && lstat(at.c_str(), &info) != 0) {
        if (errno != ENOENT) return Refuse(reason, "cannot inspect " + at + ": " + std::strerror(errno));
        at = ParentFolder(at);
    }
    return CheckTrustedFolder(at, user, reason);
}

bool CheckTrustedBundle(const std::string& bundle, uid_t user, std::string* executable, std::string* reason) {
    if (!CheckTrustedFolder(bundle, user, reason)) return false;
    const std::string program = BundleExecutablePath(bundle);
    if (program.empty()) return Refuse(reason, bundle + " holds no program");
    std::string resolved;
    if (!CheckTrustedPath(program, user, &resolved, reason)) return false;
    if (!IsExecutableFile(resolved, reason)) return false;
    if (executable != nullptr) *executable = resolved;
    return true;
}

bool CheckRootOnlyPath(const std::string& path, std::string* resolved, std::string* reason) {
    return CheckPath(path, Rule::RootOnly, 0, resolved, reason);
}

bool CheckRootOnlyProgram(const std::string& path, std::string* executable, std::string* reason) {
    std::string resolved;
    if (!CheckRootOnlyPath(path, &resolved, reason)) return false;
    struct stat info;
    if (stat(resolved.c_str(), &info) != 0) return Refuse(reason, "cannot inspect " + resolved + ": " + std::strerror(errno));
    std::string program = resolved;
    if (S_ISDIR(info.st_mode)) {
        // Everything the bundle holds (its settings, libraries and
        // resources) steers the program, not only its executable.
        const int fd = open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Refuse(reason, "cannot open " + resolved + ": " + std::strerror(errno));
        if (!TreeIsRootOnly(fd, resolved, 0, reason)) return false;
        const std::string inside = BundleExecutablePath(resolved);
        if (inside.empty()) return Refuse(reason, path + " holds no program");
        if (!CheckRootOnlyPath(inside, &program, reason)) return false;
    }
    if (!IsExecutableFile(program, reason)) return false;
    if (executable != nullptr) *executable = program;
    return true;
}

}  // namespace Platform
