#include "archive/backup/write_cache_backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "archive/backup/backup_trust.h"
#include "archive/backup/write_session_lock.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/io_layer.h"
#include "archive/open/archive_header.h"
#include "archive/sign/signature_block.h"
#include "archive/table/archive_tables.h"
#include "archive/table/le_bytes.h"
#include "core/file/file_api.h"
#include "core/hash/md5.h"

namespace Valdrex {
namespace Vellio {
namespace {

constexpr uint32_t kDescriptorBytes = 24;
constexpr uint32_t kIdentityBytes = 32;
constexpr uint32_t kCopyBytes = 4096;

// Which file a backup belongs to: device, inode and, where the file system
// keeps it, the birth time, so that a backup is never applied to another
// file later made at the same path (an inode number may be reused).
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t birthSeconds = 0;
    uint32_t birthNanoseconds = 0;
    uint32_t hasBirth = 0;

    bool SameFile(const Identity& o) const {
        return device == o.device && inode == o.inode &&
               (!hasBirth || !o.hasBirth ||
                (birthSeconds == o.birthSeconds && birthNanoseconds == o.birthNanoseconds));
    }
};

bool IdentityOf(const char* path, Identity* out) {
    struct statx st {};
    if (::statx(AT_FDCWD, path, 0, STATX_INO | STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_INO) == 0) {
        return false;
    }
    out->device = (uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
    out->inode = st.stx_ino;
    out->hasBirth = (st.stx_mask & STATX_BTIME) ? 1 : 0;
    out->birthSeconds = out->hasBirth ? st.stx_btime.tv_sec : 0;
    out->birthNanoseconds = out->hasBirth ? st.stx_btime.tv_nsec : 0;
    return true;
}

void EncodeIdentity(const Identity& id, uint8_t out[kIdentityBytes]) {
    Le::Put64(out, id.device);
    Le::Put64(out + 8, id.inode);
    Le::Put64(out + 16, static_cast<uint64_t>(id.birthSeconds));
    Le::Put32(out + 24, id.birthNanoseconds);
    Le::Put32(out + 28, id.hasBirth);
}

Identity DecodeIdentity(const uint8_t in[kIdentityBytes]) {
    Identity id;
    id.device = Le::Get64(in);
    id.inode = Le::Get64(in + 8);
    id.birthSeconds = static_cast<int64_t>(Le::Get64(in + 16));
    id.birthNanoseconds = Le::Get32(in + 24);
    id.hasBirth = Le::Get32(in + 28);
    return id;
}

struct Descriptor {
    uint64_t archiveStart = 0;
    uint32_t headerLength = 0;
    uint64_t tailStart = 0;
    uint32_t tailLength = 0;
};

void EncodeDescriptor(const Descriptor& d, uint8_t out[kDescriptorBytes]) {
    Le::Put64(out, d.archiveStart);
    Le::Put32(out + 8, d.headerLength);
    Le::Put64(out + 12, d.tailStart);
    Le::Put32(out + 20, d.tailLength);
}

Descriptor DecodeDescriptor(const uint8_t in[kDescriptorBytes]) {
    Descriptor d;
    d.archiveStart = Le::Get64(in);
    d.headerLength = Le::Get32(in + 8);
    d.tailStart = Le::Get64(in + 12);
    d.tailLength = Le::Get32(in + 20);
    return d;
}

// The three small wrappers of the I/O stack: a write of a byte count to a
// core file, set end of file and flush.
bool WriteCount(File::FileHandle* file, const void* bytes, int64_t offset, uint32_t count) {
    uint32_t written = count;
    return File::Write(file, bytes, offset, &written, 0) && written == count;
}

bool SetEndOfFile(File::FileHandle* file, int64_t size) { return File::SetEndOfFile(file, size, 0); }

bool FlushFile(File::FileHandle* file) { return File::Flush(file); }

bool ReadCount(File::FileHandle* file, void* bytes, int64_t offset, uint32_t count) {
    uint32_t read = count;
    return File::Read(file, bytes, offset, &read, 0) && read == count;
}

// Copies `length` bytes between two core files through a 4096-byte buffer.
bool CopyRange(File::FileHandle* from, uint64_t fromOffset, File::FileHandle* to, uint64_t toOffset,
               uint64_t length) {
    uint8_t buffer[kCopyBytes];
    for (uint64_t done = 0; done < length;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kCopyBytes, length - done));
        if (!ReadCount(from, buffer, static_cast<int64_t>(fromOffset + done), n)) return false;
        if (!WriteCount(to, buffer, static_cast<int64_t>(toOffset + done), n)) return false;
        done += n;
    }
    return true;
}

bool Md5OfRange(File::FileHandle* file, uint64_t length, uint8_t digest[16]) {
    Hash::MD5Context md5;
    Hash::MD5Init(&md5);
    uint8_t buffer[kCopyBytes];
    for (uint64_t done = 0; done < length;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kCopyBytes, length - done));
        if (!ReadCount(file, buffer, static_cast<int64_t>(done), n)) return false;
        Hash::MD5Update(&md5, buffer, n);
        done += n;
    }
    Hash::MD5Final(&md5, digest);
    return true;
}

// archiveEnd is a file position; the rest count from the header.
uint64_t RelativeEnd(const VellioArchive* archive) {
    return archive->archiveEnd > archive->headerOffset ? archive->archiveEnd - archive->headerOffset : 0;
}

}  // namespace

bool SignatureBlockFollows(const VellioArchive* archive) {
    const ArchiveFile* data = archive->DataFile();
    uint8_t tag[sizeof kSignatureTag];
    return data != nullptr && data->coreFile != nullptr &&
           ReadCount(data->coreFile, tag, static_cast<int64_t>(archive->archiveEnd), sizeof tag) &&
           std::memcmp(tag, kSignatureTag, sizeof tag) == 0;
}

// Taking the tables in keeps them in the backup even when the archive has
// no special file. A signed archive's session writes nothing below this
// either (KeepSessionStartRanges), so its backup stays this tail too.
uint64_t WriteCacheTailStart(VellioArchive* archive) {
    uint64_t lowest = RelativeEnd(archive);
    for (const char* name : {"(attributes)", "(listfile)", "(signature)"}) {
        lowest = std::min(lowest, GetFilePosition(archive, name));
    }
    for (const StoredRange& table : StoredTableRanges(ReadArchiveHeader(archive->header))) {
        lowest = std::min(lowest, table.position);
    }
    return lowest;
}

namespace {

bool WriteBackup(File::FileHandle* source, File::FileHandle* backup, const Descriptor& d, const Identity& id) {
    if (!CopyRange(source, d.archiveStart, backup, kDescriptorBytes, d.headerLength)) return false;
    const uint64_t tailAt = kDescriptorBytes + uint64_t{d.headerLength};
    if (!CopyRange(source, d.tailStart, backup, tailAt, d.tailLength)) {
        return false;
    }
    uint8_t identity[kIdentityBytes];
    EncodeIdentity(id, identity);
    if (!WriteCount(backup, identity, static_cast<int64_t>(tailAt + d.tailLength), kIdentityBytes)) return false;
    uint8_t descriptor[kDescriptorBytes];
    EncodeDescriptor(d, descriptor);
    if (!WriteCount(backup, descriptor, 0, kDescriptorBytes)) return false;
    const uint64_t body = tailAt + d.tailLength + kIdentityBytes;
    uint8_t digest[16];
    if (!Md5OfRange(backup, body, digest)) return false;
    return WriteCount(backup, digest, static_cast<int64_t>(body), 16) && FlushFile(backup);
}

// Checks the whole backup before anything is written back, and that it
// belongs to `target` (a backup without that record, as older builds wrote
// them, is refused).
bool ReadValidDescriptor(File::FileHandle* backup, const char* target, Descriptor* out) {
    File::FileInfo info;
    if (!File::GetInfo(backup, &info) || info.size < static_cast<int64_t>(kDescriptorBytes + kIdentityBytes) + 16) {
        return false;
    }
    uint8_t descriptor[kDescriptorBytes];
    if (!ReadCount(backup, descriptor, 0, kDescriptorBytes)) return false;
    const Descriptor d = DecodeDescriptor(descriptor);
    const uint64_t identityAt = kDescriptorBytes + uint64_t{d.headerLength} + d.tailLength;
    const uint64_t body = identityAt + kIdentityBytes;
    if (static_cast<uint64_t>(info.size) != body + 16) return false;
    uint8_t stored[16], actual[16];
    if (!ReadCount(backup, stored, static_cast<int64_t>(body), 16)) return false;
    if (!Md5OfRange(backup, body, actual) || std::memcmp(stored, actual, 16) != 0) return false;
    uint8_t identity[kIdentityBytes];
    Identity current;
    if (!ReadCount(backup, identity, static_cast<int64_t>(identityAt), kIdentityBytes) ||
        !IdentityOf(target, &current) || !DecodeIdentity(identity).SameFile(current)) {
        return false;
    }
    *out = d;
    return true;
}

OwnerFacts FactsOf(const struct stat& st) {
    OwnerFacts f;
    f.owner = st.st_uid;
    f.group = st.st_gid;
    f.mode = st.st_mode;
    f.links = st.st_nlink;
    return f;
}

// Why the backup at `path`, opened as `backup`, must not be applied to
// `target` (backup_trust.h); empty when it may be.
std::string UntrustedBecause(const File::FileHandle* target, const File::FileHandle* backup, const std::string& path) {
    struct stat archive {}, named {}, opened {}, folder {};
    if ((target->descriptor >= 0 ? ::fstat(target->descriptor, &archive) : ::stat(target->path, &archive)) != 0) {
        return "the archive file cannot be looked at";
    }
    if (::lstat(path.c_str(), &named) != 0) {
        return "it cannot be looked at";
    }
    if (backup->descriptor >= 0 &&
        (::fstat(backup->descriptor, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)) {
        return "its name no longer names the file opened";
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(dir.c_str(), &folder) != 0) {
        return "its folder cannot be looked at";
    }
    return BackupTrustProblem(FactsOf(archive), FactsOf(named), FactsOf(folder));
}

}  // namespace

std::string WriteCacheBackupPath(const char* archivePath) {
    return std::string(archivePath != nullptr ? archivePath : "") + kWriteCacheBackupSuffix;
}

bool SaveWriteCacheBackup(VellioArchive* archive) {
    if (archive == nullptr || (archive->openFlags & ARCHIVE_OPEN_WRITE) == 0) return false;
    ArchiveFile* data = archive->DataFile();
    if (data == nullptr || data->coreFile == nullptr || data->coreFile->path == nullptr ||
        data->coreFile->path[0] == '\0') {
        return false;
    }
    Descriptor d;
    d.archiveStart = archive->headerOffset;
    // The bytes the close's header writer puts back, whatever the version.
    d.headerLength = HeaderSizeForVersion(archive->FormatVersion());
    const uint64_t tail = WriteCacheTailStart(archive);
    // To the file's end, not the archive's: a signature block, or anything
    // else the file holds behind the archive, comes back with the rest.
    File::FileInfo info;
    const uint64_t fileEnd = File::GetInfo(data->coreFile, &info) && info.size > 0 ? static_cast<uint64_t>(info.size) : 0;
    const uint64_t end = std::max(RelativeEnd(archive), fileEnd > archive->headerOffset ? fileEnd - archive->headerOffset : 0);
    const uint64_t tailLength = end - tail;
    // A longer tail would wrap its 32-bit field, and restoring such a
    // backup would cut the archive short.
    if (tailLength > 0xFFFFFFFFu) return false;
    d.tailStart = archive->headerOffset + tail;
    d.tailLength = static_cast<uint32_t>(tailLength);

    Identity id;
    if (!IdentityOf(data->coreFile->path, &id)) return false;
    const std::string path = WriteCacheBackupPath(data->coreFile->path);
    File::FileHandle* backup = nullptr;
    // Its owner's alone: a backup anyone else may write is never restored.
    if (!File::OpenNoFollow(nullptr, path.c_str(), File::OPEN_READ | File::OPEN_WRITE | File::OPEN_CREATE_NEW, 0600,
                            false, &backup)) {
        return false;
    }
    const bool ok = WriteBackup(data->coreFile, backup, d, id);
    const bool closed = File::Close(backup);
    if (!ok || !closed) {
        File::Delete(path.c_str());
        return false;
    }
    return true;
}

bool RestoreWriteCacheBackup(HVFILE archiveFile, bool* liveSession) {
    if (liveSession != nullptr) *liveSession = false;
    if (archiveFile == nullptr || archiveFile->file == nullptr) return false;
    File::FileHandle* target = archiveFile->file->coreFile;
    if (target == nullptr || target->path == nullptr) return false;
    const std::string path = WriteCacheBackupPath(target->path);
    if (!File::IsRegularFile(path.c_str())) return false;
    // Held while the backup is written back, so that no session starts
    // under the restore; a session that holds it is alive and keeps its
    // backup.
    int lock = -1;
    if (TakeWriteSessionLock(target->path, &lock) == SessionLock::Held) {
        if (liveSession != nullptr) *liveSession = true;
        return false;
    }

    bool applied = false;
    File::FileHandle* backup = nullptr;
    if (File::OpenNoFollow(nullptr, path.c_str(), File::OPEN_READ | File::OPEN_EXISTING, 0, false, &backup)) {
        const std::string problem = UntrustedBecause(target, backup, path);
        if (!problem.empty()) {
            // Not ours to apply, nor to delete.
            File::Close(backup);
            ReleaseWriteSessionLock(&lock);
            RecordArchiveError(0, "%s - %s is not restored and stays in place: %s", "RestoreWriteCacheBackup",
                               path.c_str(), problem.c_str());
            std::fprintf(stderr, "*** RestoreWriteCacheBackup: %s is not restored and stays in place: %s\n",
                         path.c_str(), problem.c_str());
            return false;
        }
        Descriptor d;
        if (ReadValidDescriptor(backup, target->path, &d)) {
            applied = CopyRange(backup, kDescriptorBytes + uint64_t{d.headerLength}, target, d.tailStart,
                                d.tailLength) &&
                      CopyRange(backup, kDescriptorBytes, target, d.archiveStart, d.headerLength) &&
                      SetEndOfFile(target, static_cast<int64_t>(d.tailStart + d.tailLength)) && FlushFile(target);
        }
        File::Close(backup);
    }
    File::Delete(path.c_str());
    ReleaseWriteSessionLock(&lock);
    return applied;
}

void DeleteWriteCacheBackup(const char* archivePath) {
    if (archivePath == nullptr) return;
    File::Delete(WriteCacheBackupPath(archivePath).c_str());
}

}  // namespace Vellio
}  // namespace Valdrex
