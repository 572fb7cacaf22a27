/*
 * Creates and tears down archive objects, reads little-endian fields out of their header copy, and
 * works out how far stored data reaches from the header.
 */
#include "archive/handle/vellio_archive.h"

#include "archive/backup/write_session_lock.h"
#include "archive/table/bet_table.h"
#include "archive/table/het_table.h"
#include "archive/table/le_bytes.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace Valdrex {
namespace Vellio {

namespace {
std::atomic<uint32_t> g_nextSerial{kFirstSerial};
}  // namespace

VellioArchive::VellioArchive() = default;

VellioArchive::~VellioArchive() {
    betTable.reset();
    hetTable.reset();
    if (file != nullptr) {
        FreeFileHandle(file);
        file = nullptr;
    }
    // The locks go after the file handle, so if dropping that handle sends the file's Close, the
    // Close still runs under the session lock.
    ReleaseWriteSessionLock(&sessionLock);
    ReleaseWriteSessionLock(&readerLock);
}

uint32_t VellioArchive::HeaderSize() const { return Le::Get32(header + 4); }
uint16_t VellioArchive::FormatVersion() const { return Le::Get16(header + 12); }
uint32_t VellioArchive::Md5ChunkSize() const {
    return HeaderSize() == kArchiveHeaderBytes ? Le::Get32(header + 108) : 0;
}

uint64_t StoredDataEnd(VellioArchive* archive) {
    if (archive->archiveEnd <= archive->headerOffset) {
        return 0;
    }
    uint64_t end = archive->archiveEnd - archive->headerOffset;
    std::lock_guard<Lock::RMutex> lock(archive->spaceMutex);
    // All ones means no append position is set. With a span of 10000, a position of 12000 raises
    // the result and one of 9000 leaves it.
    if (archive->appendPosition != ~0ull) {
        end = std::max(end, archive->appendPosition);
    }
    return end;
}

VellioArchive* NewArchiveObject(int32_t priority) {
    auto* archive = new VellioArchive;
    archive->priority = priority;
    archive->serial = g_nextSerial.fetch_add(1);
    return archive;
}

}  // namespace Vellio
}  // namespace Valdrex
