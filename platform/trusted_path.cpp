#include "platform/trusted_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/bundle.h"
#include "platform/path_text.h"
#include "platform/user.h"

namespace Platform {

namespace {

// As many links as the kernel follows for one path.
constexpr int kMaxLinks = 40;
// Deeper than any bundle goes.
constexpr int kMaxTreeDepth = 64;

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
// (OwnerOnly); or root alone (RootOnly).
enum class Rule { Shared, OwnerOnly, RootOnly };

bool PassesRule(const std::vector<PathEntry>& chain, Rule rule, uid_t user, std::string* reason) {
    if (rule == Rule::RootOnly) user = 0;
    if (chain.empty()) return Refuse(reason, "nothing to check");
    for (const PathEntry& entry : chain) {
        if (S_ISLNK(entry.mode)) return Refuse(reason, entry.path + " is a link");
        if (entry.owner != 0 && entry.owner != user)
            return Refuse(reason, entry.path + " belongs to another user (uid " + std::to_string(entry.owner) + ")");
        // In a sticky folder nobody may replace what another owns.
        const bool stickyFolder = S_ISDIR(entry.mode) && (entry.mode & S_ISVTX) != 0;
        if ((entry.mode & S_IWOTH) != 0 && !stickyFolder)
            return Refuse(reason, entry.path + " can be written by other users");
        if (rule != Rule::Shared && (entry.mode & S_IWGRP) != 0 && !stickyFolder)
            return Refuse(reason, entry.path + " can be written by its group");
    }
    return true;
}

bool FolderChainPasses(const std::string& folder, Rule rule, uid_t user, std::string* reason) {
    std::vector<PathEntry> chain;
    return CollectPathChain(folder, &chain, reason) && PassesRule(chain, rule, user, reason);
}

// Resolves `path` name by name, the way the kernel does, and looks at each
// link on the way before following it: the link itself (never what it
// names) must belong to root or `user`, and the folder holding it must
// pass the rule, since whoever may change either decides where the path
// leads. `resolved` receives the link-free path.
bool ResolveThroughTrustedLinks(const std::string& path, Rule rule, uid_t user, std::string* resolved,
                                std::string* reason) {
    if (rule == Rule::RootOnly) user = 0;
    if (path.empty()) return Refuse(reason, "cannot resolve an empty path");
    std::string at = "/";
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return Refuse(reason, "cannot resolve " + path + ": " + std::strerror(errno));
        at = cwd;
    }
    // The names still to walk, the next one last.
    std::vector<std::string> names;
    AppendNames(path, &names);
    std::vector<std::string> ahead(names.rbegin(), names.rend());
    int links = 0;
    while (!ahead.empty()) {
        const std::string name = ahead.back();
        ahead.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            at = ParentFolder(at);
            continue;
        }
        const std::string next = JoinPath(at, name);
        struct stat info;
        if (lstat(next.c_str(), &info) != 0)
            return Refuse(reason, "cannot resolve " + path + ": " + next + ": " + std::strerror(errno));
        if (!S_ISLNK(info.st_mode)) {
            if (!ahead.empty() && !S_ISDIR(info.st_mode))
                return Refuse(reason, "cannot resolve " + path + ": " + next + " is not a folder");
            at = next;
            continue;
        }
        // A run with administrator rights follows root's links alone: one
        // of the user it acts for would let that user steer root's work.
        if (info.st_uid != 0 && (info.st_uid != user || IsAdministrator()))
            return Refuse(reason, "the link " + next + " belongs to " +
                                      (info.st_uid == user ? "the user this run acts for" : "another user") +
                                      " (uid " + std::to_string(info.st_uid) + ")");
        std::string why;
        if (!FolderChainPasses(at, rule, user, &why)) return Refuse(reason, "the link " + next + " is in a folder others may change: " + why);
        if (++links > kMaxLinks) return Refuse(reason, "cannot resolve " + path + ": too many links");
        char target[PATH_MAX];
        const ssize_t length = readlink(next.c_str(), target, sizeof target);
        if (length < 0 || static_cast<size_t>(length) >= sizeof target)
            return Refuse(reason, "cannot read the link " + next);
        const std::string text(target, static_cast<size_t>(length));
        names.clear();
        AppendNames(text, &names);
        ahead.insert(ahead.end(), names.rbegin(), names.rend());
        if (!text.empty() && text[0] == '/') at = "/";
    }
    *resolved = at;
    return true;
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
