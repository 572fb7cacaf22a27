#include "platform/trusted_path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/bundle.h"

namespace Platform {

namespace {

bool Refuse(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
    return false;
}

}  // namespace

bool IsTrustedChain(const std::vector<PathEntry>& chain, uid_t user, std::string* reason) {
    if (chain.empty()) return Refuse(reason, "nothing to check");
    for (const PathEntry& entry : chain) {
        if (S_ISLNK(entry.mode)) return Refuse(reason, entry.path + " is a link");
        if (entry.owner != 0 && entry.owner != user)
            return Refuse(reason, entry.path + " belongs to another user (uid " + std::to_string(entry.owner) + ")");
        const bool stickyFolder = S_ISDIR(entry.mode) && (entry.mode & S_ISVTX) != 0;
        if ((entry.mode & S_IWOTH) != 0 && !stickyFolder)
            return Refuse(reason, entry.path + " can be written by other users");
    }
    return true;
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
        const size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

bool CheckTrustedPath(const std::string& path, uid_t user, std::string* resolved, std::string* reason) {
    char real[PATH_MAX];
    if (path.empty() || realpath(path.c_str(), real) == nullptr)
        return Refuse(reason, "cannot resolve " + path + ": " + std::strerror(errno));
    std::vector<PathEntry> chain;
    if (!CollectPathChain(real, &chain, reason) || !IsTrustedChain(chain, user, reason)) return false;
    if (resolved != nullptr) *resolved = real;
    return true;
}

bool CheckTrustedFolder(const std::string& path, uid_t user, std::string* reason) {
    std::string resolved;
    if (!CheckTrustedPath(path, user, &resolved, reason)) return false;
    struct stat info;
    if (stat(resolved.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Refuse(reason, path + " is not a folder");
    return true;
}

bool CheckTrustedBundle(const std::string& bundle, uid_t user, std::string* executable, std::string* reason) {
    if (!CheckTrustedFolder(bundle, user, reason)) return false;
    const std::string program = BundleExecutablePath(bundle);
    if (program.empty()) return Refuse(reason, bundle + " holds no program");
    std::string resolved;
    if (!CheckTrustedPath(program, user, &resolved, reason)) return false;
    struct stat info;
    if (stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return Refuse(reason, resolved + " is not a regular file");
    if (access(resolved.c_str(), X_OK) != 0) return Refuse(reason, resolved + " cannot be executed");
    if (executable != nullptr) *executable = resolved;
    return true;
}

}  // namespace Platform
