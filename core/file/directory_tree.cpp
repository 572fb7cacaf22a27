#include "core/file/directory_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/file/file_api.h"
#include "core/file/tree_walk.h"

namespace Valdrex {
namespace File {
namespace {

// Write for owner and group, as SetPermissions with ATTRIBUTE_FILE gives.
constexpr mode_t kWritableBits = 0220;

// Empties the open directory `dirfd` on `device`: entries are unlinked and
// directories removed relative to their open parent, so the walk never
// leaves the tree. A directory on another file system is not emptied and
// counts as a failure. Goes on after a failure.
bool DeleteBelow(int dirfd, dev_t device, bool makeWritable) {
    TreeWalk walk;
    walk.device = device;
    return WalkBelow(
        dirfd, walk,
        [&](int parent, const char* name, const struct stat& st) {
            if (st.st_dev != device) return false;
            if (S_ISDIR(st.st_mode)) return true;
            // A link is unlinked itself; its target keeps its permissions.
            // So does a file with another name elsewhere, which this
            // deletion does not remove.
            if (makeWritable && S_ISREG(st.st_mode) && st.st_nlink == 1) {
                const int entry = OpenEntry(parent, name, st);
                if (entry >= 0) {
                    (void)ChangeModeOf(entry, (st.st_mode & 07777) | kWritableBits);
                    close(entry);
                }
            }
            return unlinkat(parent, name, 0) == 0;
        },
        [](int parent, const char* name, const struct stat&) {
            return unlinkat(parent, name, AT_REMOVEDIR) == 0;
        });
}

// The path with '\' read as '/' and without trailing separators, so that
// the kernel does not follow a link named with one.
std::string BareDirectoryPath(const char* path) {
    std::string bare = path;
    for (char& c : bare) {
        if (c == '\\') c = '/';
    }
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    return bare;
}

}  // namespace

bool DeleteContents(const char* path, bool makeWritable) {
    if (!path || !*path) return false;
    // A link to a directory is not a tree of ours to empty.
    const int root = OpenTreeRoot(BareDirectoryPath(path).c_str(), false);
    if (root < 0) return false;
    struct stat st;
    const bool ok = fstat(root, &st) == 0 && DeleteBelow(root, st.st_dev, makeWritable);
    close(root);
    return ok;
}

bool DeleteTree(const char* path, bool makeWritable) {
    if (!DeleteContents(path, makeWritable)) return false;
    // rmdir never follows a link in the last place.
    return rmdir(BareDirectoryPath(path).c_str()) == 0;
}

bool DeleteTreeAt(int dirfd, const char* name, bool makeWritable) {
    if (dirfd < 0 || !name || !*name) return false;
    const int root = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return false;
    struct stat st;
    const bool emptied = fstat(root, &st) == 0 && DeleteBelow(root, st.st_dev, makeWritable);
    close(root);
    return emptied && unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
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
