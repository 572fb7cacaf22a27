// The locks that keep write sessions of an archive file apart from each
// other and from the archive's readers.
//
// The session lock: a session holds an open-file-description lock (fcntl
// F_OFD_SETLK, a write lock on bytes 0 to kReaderLockByte - 1 of the file)
// on a descriptor of the archive file that it opens for the lock alone. It
// takes the lock before it makes its write-cache backup and gives it up
// only after the backup is gone (deleted after a written close) or the
// session ended without writing (discarded, refused): a backup whose lock
// is free belongs to no live session. Such a lock belongs to its open
// description, not to the process, so another handle of the same process
// meets it as another process does; the kernel drops it when the process
// ends, so the backup of a killed session is restored by the next opening
// at once. Restoring a backup takes the same lock first and holds it while
// it writes the backup back, so a session cannot start under a restore.
// A session whose lock cannot be taken (a kernel without OFD locks, a
// mount without a lock service) does not start: nothing would keep a
// restore or another session from under it.
//
// The reader lock: every opening of an archive file holds a read lock on
// the one byte kReaderLockByte (far behind any file's end) from before it
// reads the header until the archive is destroyed. A session that finds
// another opening's reader lock writes nothing over the bytes that opening
// may still load: it takes no freed room and appends behind the file's end
// (archive_writing.h). An opening that finds a live session refuses, so no
// opening reads an archive that a session may be rewriting.
//
// The locks are advisory: they keep no reader or writer from the file's
// bytes, only sessions and restorers from each other and from readers.
//
// Thread safety: the functions keep no state but the lock call (a test
// seam, set before any archive is used); a descriptor is used by one thread
// at a time (its archive's lock).
#pragma once

#include <cstdint>

struct flock;

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

// Where readers hold their lock; the session lock covers every byte below.
constexpr int64_t kReaderLockByte = int64_t{1} << 62;

enum class SessionLock {
    Taken,        // the descriptor holds the lock
    Held,         // a live session holds it: its backup is not to be touched
    Unavailable,  // the file does not open, or the lock cannot be taken
                  // (errno in `*error`): nothing can tell a live session
};

// Takes the session lock on the file at `path` without waiting. Taken:
// `*fd` is the descriptor that holds it (give it up with
// ReleaseWriteSessionLock); otherwise `*fd` is -1, and for Unavailable
// `*error` (when given) is the errno of the failed call.
SessionLock TakeWriteSessionLock(const char* path, int* fd, int* error = nullptr);

// Gives a lock up (closes the descriptor); `*fd` becomes -1. Nothing for -1.
void ReleaseWriteSessionLock(int* fd);

// Whether a live session holds the lock of the file at `path` (tested by
// taking and giving it up).
bool WriteSessionIsLive(const char* path);

enum class ReaderLock {
    Taken,        // `*fd` holds the reader lock
    SessionLive,  // a live session writes the file: it is not to be read
    Unsupported,  // the file system keeps no such locks; no session can
                  // start on it either
    Failed,       // the descriptor does not open, or the lock call failed
};

// Takes the reader lock on the file at `path` for an opening, and tells a
// live session. Taken: `*fd` holds it (give it up with
// ReleaseWriteSessionLock); otherwise `*fd` is -1 and `*error` the errno
// of what failed (0 for SessionLive).
ReaderLock TakeReaderLock(const char* path, int* fd, int* error);

// Whether an opening other than the one holding `ownReader` (-1: none)
// holds the reader lock of the file that `session` (a descriptor holding
// the session lock) locks. True also when that cannot be told.
bool OtherReadersHold(int session, int ownReader);

// The lock call, fcntl's signature with a struct flock argument; tests put
// one in that fails. Null restores fcntl.
using LockCall = int (*)(int fd, int command, struct flock* lock);
void SetLockCallForTesting(LockCall call);

// Starts the write session of an archive being prepared for writing: takes
// its session lock, checks that the archive on disk is still what its
// opening read, tells whether other openings may still load its bytes
// (archive->readersMayLoad) and makes its write-cache backup. False, with
// the last error set and nothing written, when another session writes the
// archive or a session changed it since this opening read it (32,
// VFILE_ERROR_SHARING_VIOLATION), when the lock cannot be taken (104,
// VFILE_ERROR_FILE_IO_ERROR, errno in the message and on standard error),
// or when no backup can be made (82, VFILE_ERROR_NO_WRITE_CACHE_BACKUP: a
// stale backup or a folder in its place, a folder that cannot be written, a
// tail past 4 GiB), unless the archive was opened with
// ARCHIVE_WRITE_WITHOUT_BACKUP: then the session goes on without one, and a
// session that ends before its close leaves an archive that no longer
// opens. An archive whose data file is no named disk file needs no lock and
// no backup.
bool BeginWriteSession(VellioArchive* archive, const char* operation);

}  // namespace Vellio
}  // namespace Valdrex
