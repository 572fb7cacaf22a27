// The lock that marks an archive file as being written by a live session,
// so that no opening rolls a session back under its writer.
//
// A session holds an open-file-description lock (fcntl F_OFD_SETLK, a write
// lock on the whole file) on a descriptor of the archive file that it opens
// for the lock alone. It takes the lock before it makes its write-cache
// backup and gives it up only after the backup is gone (deleted after a
// written close) or the session ended without writing (discarded, refused):
// a backup whose lock is free belongs to no live session. Such a lock
// belongs to its open description, not to the process, so another handle
// of the same process meets it as another process does; the kernel drops
// it when the process ends, so the backup of a killed session is restored
// by the next opening at once. The lock is advisory: it keeps no reader or
// writer from the file's bytes, only restorers and other sessions from
// the session.
//
// Restoring a backup takes the same lock first and holds it while it writes
// the backup back, so a session cannot start under a restore either.
//
// Thread safety: the functions keep no state; a descriptor is used by one
// thread at a time (its archive's lock).
#pragma once

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

enum class SessionLock {
    Taken,        // the descriptor holds the lock
    Held,         // a live session holds it: its backup is not to be touched
    Unavailable,  // the file does not open for writing, or its file system
                  // keeps no such locks: nothing can tell a live session
};

// Takes the lock on the file at `path` without waiting. Taken: `*fd` is the
// descriptor that holds it (give it up with ReleaseWriteSessionLock);
// otherwise `*fd` is -1.
SessionLock TakeWriteSessionLock(const char* path, int* fd);

// Gives the lock up (closes the descriptor); `*fd` becomes -1. Nothing for -1.
void ReleaseWriteSessionLock(int* fd);

// Whether a live session holds the lock of the file at `path` (tested by
// taking and giving it up).
bool WriteSessionIsLive(const char* path);

// Starts the write session of an archive being prepared for writing: takes
// its session lock and makes its write-cache backup. False, with the last
// error set and nothing changed, when another session writes the archive
// (32, VFILE_ERROR_SHARING_VIOLATION) or when no backup can be made (82,
// VFILE_ERROR_NO_WRITE_CACHE_BACKUP: a stale backup or a folder in its
// place, a folder that cannot be written, a tail past 4 GiB), unless the
// archive was opened with ARCHIVE_WRITE_WITHOUT_BACKUP: then the session
// goes on without one, and a session that ends before its close leaves an
// archive that no longer opens. An archive whose data file is no disk file
// needs no backup.
bool BeginWriteSession(VellioArchive* archive, const char* operation);

}  // namespace Vellio
}  // namespace Valdrex
