// The walk under every tree operation that changes or deletes (permission
// repair, tree deletion): it goes from open directory to open directory,
// never by path. Each entry is looked at with fstatat relative to its open
// directory without following links, and a directory is entered with
// openat(O_NOFOLLOW | O_DIRECTORY) and only when what was opened is the
// directory that was looked at, so an entry swapped for a link while the
// walk runs is never followed out of the tree. Nothing on another file
// system is entered. The visitor acts on the entry relative to its
// directory too (unlinkat, or a handle of OpenEntry for a change of mode),
// so it never names a path either.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Opens the entry `name` of the open directory `dirfd` as a handle that
// grants nothing (O_PATH) and never follows a link, and only when it is
// still the entry `expected` that was looked at (same device and inode):
// -1 otherwise. Changes are then made on this handle, never by name, so an
// entry swapped for a link or another file meanwhile is never touched.
inline int OpenEntry(int dirfd, const char* name, const struct stat& expected) {
    const int fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != expected.st_dev || opened.st_ino != expected.st_ino ||
        S_ISLNK(opened.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sets the mode of what the handle `fd` names. A handle of OpenEntry takes
// no fchmod, so its change goes through the process's own descriptor link,
// which names that very file.
inline bool ChangeModeOf(int fd, mode_t mode) {
    if (fchmod(fd, mode) == 0) return true;
    if (errno != EBADF) return false;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return chmod(link, mode) == 0;
}

// Opens the directory that the handle `fd` names for listing; -1 when it
// cannot be read.
inline int OpenListing(int fd) { return openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Calls visit(name) for each entry of the open directory `dirfd` but "."
// and "..", in the order listed; false when it cannot be listed.
template <class Visit>
bool ForEachEntry(int dirfd, const Visit& visit) {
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
            ok = errno == 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        visit(entry->d_name);
    }
    closedir(dir);
    return ok;
}

// One step down a path from the open directory `dirfd`: the folder `name`
// opened without following a link (a link there is refused), made with
// `makeMode` first when it is missing. -1 with errno set otherwise. Walks
// that make files below a folder they hold take every component this way.
inline int EnterFolderAt(int dirfd, const char* name, mode_t makeMode) {
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && (mkdirat(dirfd, name, makeMode) == 0 || errno == EEXIST)) {
        fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

}  // namespace File
}  // namespace Valdrex
