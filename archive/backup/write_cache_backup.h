// The write-cache backup: before the first change of an archive, its header
// and the tail that holds its tables and special files are copied into a
// file beside it, named after the archive file's path with
// ".writeCacheBackup" appended. A normal close deletes the backup; the next
// opening after an interrupted change finds it, checks it and copies the
// saved bytes back, so the archive returns to its state before the change.
//
// Backup file (little-endian):
//
//   offset      size  field
//   0           8     archive start: file position of the archive header
//   8           4     header length H: what the header writer writes for
//                     the version (HeaderSizeForVersion: 32, 44, 68, 208)
//   12          8     tail start: file position (the archive start added)
//   20          4     tail length T
//   24          H     copy of the header
//   24 + H      T     copy of the tail
//   24 + H + T  8     device of the archive file
//   32 + H + T  8     its inode
//   40 + H + T  8     its birth time, seconds (0 when unknown)
//   48 + H + T  4     its birth time, nanoseconds
//   52 + H + T  4     1 when the birth time is known
//   56 + H + T  16    MD5 of all preceding bytes
//
// The tail starts at the lowest of the data offsets of "(attributes)",
// "(listfile)" and "(signature)" and the positions of the tables the header
// names, and ends at the end of the file (at the archive's end when the
// file is shorter), so that a rollback gives back every byte the session
// may have written over, a signature block behind the archive included. A backup is valid only when the file
// is exactly H + T + 72 bytes long, its MD5 matches and it names the file
// it is applied to, so a stale backup never reaches another archive made
// later at the same path. (Backups without the file's record, H + T + 40
// bytes, are discarded unapplied.)
//
// Thread safety: Save runs under the archive's lock as part of preparing it
// for writing, with the session's lock taken; Restore runs while the
// archive is opened, before any other thread can reach it, and takes the
// session lock of the file first.
#pragma once

#include <cstdint>
#include <string>

#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

constexpr const char* kWriteCacheBackupSuffix = ".writeCacheBackup";

std::string WriteCacheBackupPath(const char* archivePath);

// Where the tail a backup saves starts, counted from the header: the lowest
// of the special files' data offsets and the table positions the header
// names, at most the archive's end. Bytes below it are not in the backup,
// so a session writes none that a rollback needs (KeepSessionStartRanges).
uint64_t WriteCacheTailStart(VellioArchive* archive);

// Whether a signature block ("NGIS") stands behind the archive's end. Its
// signature covers every byte up to there, room no file uses included, so
// a session of such an archive writes nothing below its backup's tail.
bool SignatureBlockFollows(const VellioArchive* archive);

// Makes the backup of a writable archive whose data file is a named plain
// file. The caller runs it once, before the archive's first change (when
// preparing it for writing or creating it). False, touching nothing, when
// a backup already exists (a stale one stays for the next opening) or the
// archive has no such file; false, with the half-made backup deleted, when
// a step fails or the tail does not fit its 32-bit length. The backup is
// made readable and writable by its owner alone.
bool SaveWriteCacheBackup(VellioArchive* archive);

// Run on a freshly opened archive file, before its header is read: when a
// valid backup exists, writes its tail and header back, sets the file's
// end behind the tail and flushes. A backup that exists is deleted in every
// case; an invalid one is never applied. The exceptions: the backup of a
// live session (its lock is held, write_session_lock.h), where nothing is
// touched and `*liveSession` (when given) is set; and a backup that someone
// the archive file does not let write it could have written
// (backup_trust.h), which is logged and left in place. True only when a
// backup was applied whole.
bool RestoreWriteCacheBackup(HVFILE archiveFile, bool* liveSession = nullptr);

// Deletes the archive path's backup (after a prepared archive was written
// and closed).
void DeleteWriteCacheBackup(const char* archivePath);

}  // namespace Vellio
}  // namespace Valdrex
