/*
 * Keeps writers of one archive file apart and lets a writer and the readers notice each other
 * through two byte ranges, locked on descriptors opened for that purpose. BeginWriteSession drives
 * the writing side: it takes the session range, compares the archive on disk with what the opening
 * read, asks OtherReadersHold about readers, then makes the backup. TakeReaderLock works in the
 * mirrored order, its own byte first and the session range second, so of two racing sides the
 * later one sees the other. Every lock request goes through g_lockCall.
 */
#include "archive/backup/write_session_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/backup/write_cache_backup.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_snapshot.h"
#include "core/file/file_types.h"

namespace Valdrex {
namespace Vellio {

namespace {

int SystemLockCall(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }

std::atomic<LockCall> g_lockCall{SystemLockCall};

int CallLock(int fd, int command, struct flock* lock) { return g_lockCall.load()(fd, command, lock); }

struct flock Range(short type, int64_t start, int64_t length) {
    // Value-initialized so that l_pid is 0: the F_OFD commands fail with EINVAL for any other
    // value.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return lock;
}

// Ends one byte short of the reader byte, so a session's write lock and the readers' locks never
// conflict in the kernel; each side has to ask about the other.
struct flock SessionRange(short type) { return Range(type, 0, kReaderLockByte); }
struct flock ReaderRange(short type) { return Range(type, kReaderLockByte, 1); }

// Errors that say the file system keeps no OFD locks at all.
bool LocksUnsupported(int error) { return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP; }

}  // namespace

void SetLockCallForTesting(LockCall call) { g_lockCall.store(call != nullptr ? call : SystemLockCall); }

SessionLock TakeWriteSessionLock(const char* path, int* fd, int* error) {
    *fd = -1;
    if (error != nullptr) *error = 0;
    if (path == nullptr || path[0] == '\0') {
        if (error != nullptr) *error = ENOENT;
        return SessionLock::Unavailable;
    }
    // A write lock needs a descriptor open for writing, so a file this process may only read ends
    // as Unavailable here.
    const int d = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (d < 0) {
        if (error != nullptr) *error = errno;
        return SessionLock::Unavailable;
    }
    struct flock lock = SessionRange(F_WRLCK);
    if (CallLock(d, F_OFD_SETLK, &lock) == 0) {
        *fd = d;
        return SessionLock::Taken;
    }
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(d);
    if (err == EAGAIN || err == EACCES) return SessionLock::Held;
    if (error != nullptr) *error = err;
    return SessionLock::Unavailable;
}

void ReleaseWriteSessionLock(int* fd) {
    if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
    }
}

// False covers a free lock and also one that could not be tested (Unavailable). While the probe
// holds the lock, another taker gets Held.
bool WriteSessionIsLive(const char* path) {
    int fd = -1;
    const bool held = TakeWriteSessionLock(path, &fd) == SessionLock::Held;
    ReleaseWriteSessionLock(&fd);
    return held;
}

ReaderLock TakeReaderLock(const char* path, int* fd, int* error) {
    *fd = -1;
    *error = 0;
    // Read-only suffices for a read lock, and for the question below.
    const int d = path != nullptr && path[0] != '\0' ? ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY) : -1;
    if (d < 0) {
        *error = path != nullptr && path[0] != '\0' ? errno : ENOENT;
        return ReaderLock::Failed;
    }
    struct flock lock = ReaderRange(F_RDLCK);
    if (CallLock(d, F_OFD_SETLK, &lock) != 0) {
        const int err = errno;
        ::close(d);
        // A session of a build that locked the whole file holds this byte too.
        if (err == EAGAIN || err == EACCES) return ReaderLock::SessionLive;
        *error = err;
        return LocksUnsupported(err) ? ReaderLock::Unsupported : ReaderLock::Failed;
    }
    // Taken before the question, so that a session starting now finds it.
    struct flock session = SessionRange(F_RDLCK);
    // A query that takes nothing: a read lock conflicts only with a write lock, so readers do not
    // show up here, and l_type comes back as F_UNLCK when no session holds the range.
    if (CallLock(d, F_OFD_GETLK, &session) != 0) {
        *error = errno;
        ::close(d);
        return ReaderLock::Failed;
    }
    if (session.l_type != F_UNLCK) {
        ::close(d);
        return ReaderLock::SessionLive;
    }
    *fd = d;
    return ReaderLock::Taken;
}

bool OtherReadersHold(int session, int ownReader) {
    // Asked through the opening's own reader descriptor, whose lock does
    // not count; a session descriptor holds no reader lock.
    struct flock lock = ReaderRange(F_WRLCK);
    // Asks whether a write lock on the reader byte would be refused, which a single read lock of
    // another open description is enough to cause. Nothing is locked by asking.
    if (CallLock(ownReader >= 0 ? ownReader : session, F_OFD_GETLK, &lock) != 0) {
        return true;
    }
    return lock.l_type != F_UNLCK;
}

bool BeginWriteSession(VellioArchive* archive, const char* operation) {
    const ArchiveFile* data = archive->DataFile();
    const File::FileHandle* core = data != nullptr ? data->coreFile : nullptr;
    const char* path = core != nullptr && core->path != nullptr ? core->path : "";
    if (core == nullptr) {
        return true;  // no disk file: nothing another opening could meet, nothing to back up
    }
    // An archive that already holds its session lock skips the taking, the snapshot check and the
    // reader question, and goes straight to the backup.
    if (path[0] != '\0' && archive->sessionLock < 0) {
        int error = 0;
        switch (TakeWriteSessionLock(path, &archive->sessionLock, &error)) {
        case SessionLock::Taken:
            break;
        case SessionLock::Held:
            FailArchive(VFILE_ERROR_SHARING_VIOLATION,
                        "%s - VFILE_ERROR_SHARING_VIOLATION - %s is being written by another session", operation, path);
            return false;
        case SessionLock::Unavailable:
            FailArchive(VFILE_ERROR_FILE_IO_ERROR,
                        "%s - VFILE_ERROR_FILE_IO_ERROR - the write session lock of %s cannot be taken (errno %d, %s); "
                        "without it another opening could roll the session back or write over it",
                        operation, path, error, std::strerror(error));
            std::fprintf(stderr, "*** %s: the write session lock of %s cannot be taken: errno %d (%s)\n", operation,
                         path, error, std::strerror(error));
            return false;
        }
        // Under the lock no other session runs: one that closed since this
        // opening read the archive left another header or size behind.
        ArchiveSnapshot now;
        // A snapshot that cannot be taken counts as a change, since tables loaded at opening can
        // then not be shown to match the file.
        if (!TakeArchiveSnapshot(archive, &now) || !SameSnapshot(now, archive->opened)) {
            ReleaseWriteSessionLock(&archive->sessionLock);
            FailArchive(VFILE_ERROR_SHARING_VIOLATION,
                        "%s - VFILE_ERROR_SHARING_VIOLATION - %s changed since it was opened (another session wrote "
                        "it); open it again to write",
                        operation, path);
            return false;
        }
        // Asked only once the session lock is held: a reader that comes after this answer finds
        // the session and refuses, so a false cannot become outdated.
        archive->readersMayLoad = OtherReadersHold(archive->sessionLock, archive->readerLock);
    }
    // The save is tried first even with ARCHIVE_WRITE_WITHOUT_BACKUP; the flag only forgives its
    // failure.
    if (SaveWriteCacheBackup(archive) || (archive->openFlags & ARCHIVE_WRITE_WITHOUT_BACKUP)) {
        return true;
    }
    // Given up before failing, so that this refused session does not look live to the next
    // opening, which could then not restore a stale backup.
    ReleaseWriteSessionLock(&archive->sessionLock);
    FailArchive(VFILE_ERROR_NO_WRITE_CACHE_BACKUP,
                "%s - VFILE_ERROR_NO_WRITE_CACHE_BACKUP - %s cannot be made, and without it an interrupted change "
                "would leave %s unreadable (open it with 0x40000 to write without one)",
                operation, WriteCacheBackupPath(path).c_str(), path);
    return false;
}

}  // namespace Vellio
}  // namespace Valdrex
