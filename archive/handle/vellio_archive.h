// VellioArchive: one open archive, directory archive or view. It holds a
// copy of the archive header, the tables, the special-file state and the
// settings of its writers, and is reached through its HVARCHIVE handle
// (archive_manager.h), which counts the references that keep it alive.
//
// Thread safety: the object's tables and state are used under its own
// recursive mutex, taken through ArchiveLock (archive_lock.h); reference
// counting does not need it.
#pragma once

#include <array>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"
#include "archive/open/archive_snapshot.h"
#include "archive/table/block_table.h"
#include "archive/table/file_signature_map.h"
#include "archive/table/hash_table.h"
#include "core/hash/md5.h"
#include "core/lock/mutex.h"

namespace Valdrex {
namespace Vellio {

struct HetTable;
struct BetTable;

constexpr std::size_t kArchiveHeaderBytes = 208;
constexpr std::size_t kArchiveNameBytes = 1024;
constexpr uint32_t kDefaultSectorSize = 0x4000;

// Archive open flags the storage half reads.
enum ArchiveOpenFlags : uint32_t {
    ARCHIVE_OPEN_WRITE = 0x10,
    ARCHIVE_KEEP_MD5 = 0x40,
    ARCHIVE_KEEP_CRC32 = 0x80,
    ARCHIVE_KEEP_FILE_TIME = 0x100,
    ARCHIVE_KEEP_SIGNATURE_FLAG = 0x200,
    ARCHIVE_EXTENDED_TABLES = 0x400,
    ARCHIVE_KEEP_DELTA = 0x1000,
    ARCHIVE_CACHE = 0x10000,
    ARCHIVE_STREAMED = 0x20000,
    // Write even when no write-cache backup can be made (write_session_lock.h).
    ARCHIVE_WRITE_WITHOUT_BACKUP = 0x40000,
};

struct NameListEntry {
    const char* name;  // into the listfile-name store
    uint32_t blockIndex;
};

// A verify of a signed file that Close interrupted, resumed by the next
// Open of the same block (archive/verify/checksum_layer.h).
struct ChecksumProgress {
    uint32_t blockIndex = 0;
    uint64_t processed = 0;
    Hash::MD5Context md5{};
    uint32_t crc32 = 0;
};

struct VellioArchive {
    using CloseHook = bool (*)(VellioArchive* archive);
    using KeyDestructor = void (*)(void* key);

    VellioArchive();
    ~VellioArchive();
    VellioArchive(const VellioArchive&) = delete;
    VellioArchive& operator=(const VellioArchive&) = delete;

    Lock::RMutex mutex;
    HVARCHIVE handle = 0;
    HVFILE file = nullptr;  // null for a directory archive
    int32_t priority = 0;
    uint32_t serial = 0;
    HVARCHIVE parentHandle = 0;  // for a view
    uint8_t header[kArchiveHeaderBytes] = {};
    uint64_t headerOffset = 0;
    uint64_t archiveEnd = 0;
    uint64_t userDataOffset = 0;
    uint32_t userDataSize = 0;
    uint32_t openFlags = 0;
    uint32_t sectorSize = kDefaultSectorSize;
    uint32_t createWord = 0;
    uint8_t compressTables = 0;
    uint8_t wantV3 = 0;
    int32_t createChunkSize = 0;
    uint8_t setFileSize = 1;
    uint64_t minimumFileSize = 0;
    std::string name;      // at most kArchiveNameBytes - 1 bytes
    std::string basePath;  // directory archive: its path; view: the prefix
    uint8_t attributeKinds = 0;  // 1 CRC32, 2 file time, 4 MD5, 8 delta bits
    std::unique_ptr<BetTable> betTable;
    std::unique_ptr<HetTable> hetTable;
    BlockTable blockTable;
    HashTable hashTable;
    std::map<std::array<uint8_t, 16>, uint32_t> md5Index;
    uint8_t md5IndexBuilt = 0;
    uint8_t tablesReady = 0;
    uint8_t tablesFailed = 0;  // the load failed: tablesReady with empty tables, and every later load fails
    uint16_t locale = 0;
    uint8_t platform = 0;
    int32_t checksumFlags = 5;
    std::vector<uint16_t> compression{2};
    int32_t userValue = 0;
    void* signingKey = nullptr;
    KeyDestructor signingKeyDestructor = nullptr;
    CloseHook closeHook = nullptr;
    int32_t searchExclusion = 0;
    std::unique_ptr<std::vector<std::string>> listfileNames;
    std::vector<NameListEntry> nameList;
    std::deque<std::string> namePool;  // names added by writing; entries never move
    uint8_t nameListComplete = 0;
    int32_t nameListUsers = 0;
    std::vector<uint8_t> patchMetadata;
    uint8_t patchMetadataLoaded = 0;
    Lock::RMutex patchMetadataMutex;
    uint64_t appendPosition = ~0ull;
    int64_t reservedBytes = 0;  // signed: allocations may take more than was promised
    Lock::RMutex spaceMutex;
    // Guards the block table's storage where writers store an entry back
    // without the archive's lock while another thread appends one; a leaf
    // lock (nothing else is taken while it is held).
    Lock::RMutex entryMutex;
    std::multimap<uint64_t, uint32_t> freeSpace;  // physical capacity -> freed block
    // The room new sectored files hold while they are written: position ->
    // physical length, taken from a gap's front or at the end (under
    // spaceMutex). No entry marks it: a gap's entry holds only free bytes.
    std::map<uint64_t, uint64_t> heldRooms;
    // The stored ranges (physical, from the header, merged) that were live
    // when the archive was prepared for writing and lie below its write-cache
    // backup's tail. The tables on disk name them until the close, so a
    // rollback brings them back: the session writes none of them, also where
    // it deleted their files (under spaceMutex).
    std::vector<std::pair<uint64_t, uint64_t>> sessionKept;
    FileSignatureMap fileSignatures;
    int32_t openCount = 0;
    std::vector<ChecksumProgress> checksumProgress;  // under the mutex
    // The descriptor holding the write session's lock (write_session_lock.h)
    // from preparation until the session's backup is gone; -1 without one.
    int sessionLock = -1;
    // The descriptor holding this opening's reader lock (write_session_lock.h)
    // for the archive's life; -1 without one.
    int readerLock = -1;
    // The session found other openings that may still load the archive's
    // bytes: it takes no freed room and appends behind the file's end.
    bool readersMayLoad = false;
    // The header and file size as the opening read them (archive_snapshot.h).
    ArchiveSnapshot opened;

    // Header fields (little-endian in the copy).
    uint32_t HeaderSize() const;
    uint16_t FormatVersion() const;
    // The MD5 chunk size when the header is 208 bytes, else 0.
    uint32_t Md5ChunkSize() const;
    // The archive's data file (under the file handle), or null.
    ArchiveFile* DataFile() const { return file != nullptr ? file->file : nullptr; }
};

// A zero-filled archive object with the next open serial.
VellioArchive* NewArchiveObject(int32_t priority);

// How far stored data may reach, counted from the header: the archive's
// end, or, while the archive is being written, the append position when it
// lies further (files written since the opening stand behind the old end).
// 0 when the archive's size is not known. Takes the space mutex.
uint64_t StoredDataEnd(VellioArchive* archive);

}  // namespace Vellio
}  // namespace Valdrex
