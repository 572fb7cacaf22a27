#include "core/file/directory_tree.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/file/file_api.h"

namespace Valdrex {
namespace File {
namespace {

constexpr size_t kPathCapacity = 1024;

struct DeleteContext {
    bool ok = true;
    bool makeWritable = false;
};

bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool DeleteEntry(const EnumerateEntry* e);

bool DeleteBelow(const std::string& dir, DeleteContext* ctx) {
    return EnumerateDirectory(dir.c_str(), ctx, &DeleteEntry, true);
}

bool DeleteEntry(const EnumerateEntry* e) {
    auto* ctx = static_cast<DeleteContext*>(e->userData);
    char path[kPathCapacity];
    const int n = std::snprintf(path, sizeof path, e->isDirectory ? "%s%s/" : "%s%s", e->directory,
                                e->name);
    // A cut path would name some other entry: count it as a failure.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        ctx->ok = false;
        return true;
    }
    if (e->isDirectory) {
        if (!DeleteBelow(path, ctx)) ctx->ok = false;
        if (!RemoveDirectory(path)) ctx->ok = false;
        return true;
    }
    // A link is unlinked itself; its target keeps its permissions.
    if (ctx->makeWritable && !IsLink(path)) SetPermissions(path, ATTRIBUTE_FILE);
    if (!Delete(path)) ctx->ok = false;
    return true;
}

}  // namespace

bool DeleteContents(const char* path, bool makeWritable) {
    if (!path || GetPathType(path) != PATH_DIRECTORY) return false;
    // A link to a directory is not a tree of ours to empty. lstat follows a
    // link named with a trailing separator, so ask about the bare name.
    std::string bare = path;
    for (char& c : bare) {
        if (c == '\\') c = '/';
    }
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    if (IsLink(bare)) return false;
    std::string dir = path;
    if (dir.size() >= kPathCapacity) return false;
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    DeleteContext ctx;
    ctx.makeWritable = makeWritable;
    const bool walked = DeleteBelow(dir, &ctx);
    return walked && ctx.ok;
}

bool DeleteTree(const char* path, bool makeWritable) {
    if (!DeleteContents(path, makeWritable)) return false;
    return RemoveDirectory(path);
}

bool IsDirectoryEmpty(const char* path) {
    bool any = false;
    const bool walked = EnumerateDirectory(
        path, &any,
        [](const EnumerateEntry* e) {
            *static_cast<bool*>(e->userData) = true;
            return false;
        },
        true);
    // The walk answers false when the callback stopped it at an entry.
    return !any && walked;
}

namespace {
struct FilesThenDirs {
    void* userData;
    EnumerateCallback callback;
    std::vector<std::string> dirs;
    std::string directory;
};
}  // namespace

bool ForEachFileThenDirectory(const char* path, void* userData, EnumerateCallback callback,
                              bool noFollow) {
    if (!callback) return false;
    FilesThenDirs ctx{userData, callback, {}, {}};
    const bool ok = EnumerateDirectory(
        path, &ctx,
        [](const EnumerateEntry* e) {
            auto* c = static_cast<FilesThenDirs*>(e->userData);
            c->directory = e->directory;
            if (e->isDirectory) {
                c->dirs.emplace_back(e->name);
                return true;
            }
            EnumerateEntry out{e->directory, e->name, c->userData, 0};
            return c->callback(&out);
        },
        noFollow);
    if (!ok) return false;
    for (const std::string& d : ctx.dirs) {
        EnumerateEntry out{ctx.directory.c_str(), d.c_str(), userData, 1};
        if (!callback(&out)) return false;
    }
    return true;
}

}  // namespace File
}  // namespace Valdrex
