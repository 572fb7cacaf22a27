#include "archive/backup/write_session_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "archive/backup/write_cache_backup.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "core/file/file_types.h"

namespace Valdrex {
namespace Vellio {

SessionLock TakeWriteSessionLock(const char* path, int* fd) {
    *fd = -1;
    if (path == nullptr || path[0] == '\0') return SessionLock::Unavailable;
    const int d = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (d < 0) return SessionLock::Unavailable;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however it grows
    if (::fcntl(d, F_OFD_SETLK, &lock) == 0) {
        *fd = d;
        return SessionLock::Taken;
    }
    const int err = errno;
    ::close(d);
    return err == EAGAIN || err == EACCES ? SessionLock::Held : SessionLock::Unavailable;
}

void ReleaseWriteSessionLock(int* fd) {
    if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
    }
}

bool WriteSessionIsLive(const char* path) {
    int fd = -1;
    const bool held = TakeWriteSessionLock(path, &fd) == SessionLock::Held;
    ReleaseWriteSessionLock(&fd);
    return held;
}

bool BeginWriteSession(VellioArchive* archive, const char* operation) {
    const ArchiveFile* data = archive->DataFile();
    const File::FileHandle* core = data != nullptr ? data->coreFile : nullptr;
    const char* path = core != nullptr && core->path != nullptr ? core->path : "";
    if (archive->sessionLock < 0 && TakeWriteSessionLock(path, &archive->sessionLock) == SessionLock::Held) {
        FailArchive(VFILE_ERROR_SHARING_VIOLATION,
                    "%s - VFILE_ERROR_SHARING_VIOLATION - %s is being written by another session", operation, path);
        return false;
    }
    if (SaveWriteCacheBackup(archive) || core == nullptr || (archive->openFlags & ARCHIVE_WRITE_WITHOUT_BACKUP)) {
        return true;
    }
    ReleaseWriteSessionLock(&archive->sessionLock);
    FailArchive(VFILE_ERROR_NO_WRITE_CACHE_BACKUP,
                "%s - VFILE_ERROR_NO_WRITE_CACHE_BACKUP - %s cannot be made, and without it an interrupted change "
                "would leave %s unreadable (open it with 0x40000 to write without one)",
                operation, WriteCacheBackupPath(path).c_str(), path);
    return false;
}

}  // namespace Vellio
}  // namespace Valdrex
