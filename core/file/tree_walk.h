// The walk under every tree operation that changes or deletes (permission
// repair, tree deletion): it goes from open directory to open directory,
// never by path. Each entry is looked at with fstatat relative to its open
// directory without following links, and a directory is entered with
// openat(O_NOFOLLOW | O_DIRECTORY) and only when what was opened is the
// directory that was looked at, so an entry swapped for a link while the
// walk runs is never followed out of the tree. Nothing on another file
// system is entered. The visitor acts on the entry relative to its
// directory too (fchmodat, unlinkat), so it never names a path either.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Valdrex {
namespace File {

struct TreeWalk {
    dev_t device = 0;            // the tree's file system
    bool stopOnFailure = false;  // end the walk at the first failure
};

// Deeper trees count as a failed walk rather than exhausting descriptors.
constexpr int kMaxTreeDepth = 256;

// Opens the directory `path` for a walk: O_NOFOLLOW refuses a link in the
// last place (strip trailing separators first, or the kernel follows it).
// -1 when it is no directory.
inline int OpenTreeRoot(const char* path, bool followLink) {
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
}

// Walks the entries below the open directory `dirfd`. For each entry,
// enter(dirfd, name, stat) is called first (false counts as a failure);
// a directory on the tree's device is then walked in turn, and once
// everything below it went well, leave(dirfd, name, stat) is called (the
// place to remove it). Entries that vanish meanwhile are passed over; one
// that cannot be looked at, or a directory that cannot be listed, is a
// failure. True when every call and every descent succeeded.
template <class Enter, class Leave>
bool WalkBelow(int dirfd, const TreeWalk& walk, const Enter& enter, const Leave& leave,
               int depth = 0) {
    if (depth >= kMaxTreeDepth) return false;
    // The stream takes its own descriptor, so `dirfd` stays the caller's.
    const int listing = dup(dirfd);
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0) close(listing);
        return false;
    }
    rewinddir(dir);
    bool ok = true;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) ok = false;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            ok = false;
            if (walk.stopOnFailure) break;
            continue;
        }
        bool entryOk = enter(dirfd, name, st);
        if ((entryOk || !walk.stopOnFailure) && S_ISDIR(st.st_mode) && st.st_dev == walk.device) {
            const int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened;
            const bool same = sub >= 0 && fstat(sub, &opened) == 0 && opened.st_dev == st.st_dev &&
                              opened.st_ino == st.st_ino;
            const bool below = same && WalkBelow(sub, walk, enter, leave, depth + 1);
            if (sub >= 0) close(sub);
            entryOk = below && leave(dirfd, name, st) && entryOk;
        }
        if (!entryOk) {
            ok = false;
            if (walk.stopOnFailure) break;
        }
    }
    closedir(dir);
    return ok;
}

// For walks that do nothing after a directory's entries.
inline bool LeaveAsIs(int, const char*, const struct stat&) { return true; }

}  // namespace File
}  // namespace Valdrex
