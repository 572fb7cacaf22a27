/*
 * Fetches byte ranges of a streamed file and settles what a storage entry leaves behind. A
 * PendingRead takes the file's address, transport and servers from the manifest when it is made,
 * and a range or file it cannot use shows only as false from Finish. Start sets a scratch read
 * going early, while a read into the caller's own buffer does its whole download inside Finish.
 */
#include "streaming/storage/storage_entry.h"

#include "streaming/manifest/manifest_info.h"
#include "streaming/request/streaming_request.h"
#include "streaming/storage/storage_registry.h"
#include "streaming/transport/transport.h"

#include <climits>

namespace Valdrex {
namespace Storage {

bool HttpSource::Read(void* buffer, uint64_t offset, uint64_t length) { return Fetch(buffer, offset, length, false); }

bool HttpSource::ReadIntoScratch(void* buffer, uint64_t offset, uint64_t length) {
    return Fetch(buffer, offset, length, true);
}

bool HttpSource::Fetch(void* buffer, uint64_t offset, uint64_t length, bool scratch) {
    PendingRead read(m_pathId, m_fileSize, buffer, offset, length, scratch);
    return read.Finish();
}

std::unique_ptr<PendingRead> HttpSource::StartScratchRead(void* buffer, uint64_t offset, uint64_t length) {
    // Never null: a read that could not be set up is returned too, and fails in Finish.
    auto read = std::make_unique<PendingRead>(m_pathId, m_fileSize, buffer, offset, length, true);
    read->Start();
    return read;
}

PendingRead::PendingRead(uint32_t pathId, uint64_t fileSize, void* buffer, uint64_t offset, uint64_t length,
                         bool scratch)
    : m_pathId(pathId) {
    // The length is kept in 32 bits and the offset in a signed 64-bit value, so a length of
    // 4294967295 passes and 4294967296 does not. An early return skips the setting of m_valid, on
    // which Start, Abandon and Finish depend.
    if (length > UINT32_MAX || offset > static_cast<uint64_t>(INT64_MAX)) return;
    Streaming::ManifestInfo* manifest = Streaming::GetManifestInfo();
    const Streaming::Manifests::FileItem* file = manifest->GetFileEntry(pathId);
    if (!file) return;
    m_request.url = manifest->GetRemoteUrl(pathId);
    m_request.remotePath = file->path + file->displayName;
    m_request.transport = manifest->GetFileTransport(pathId);
    m_request.maxretry = manifest->GetMaxRetry(m_request.url, pathId);
    m_request.SetServers(manifest->Servers());
    m_request.scratchDestination = scratch;
    m_fileSize = static_cast<int64_t>(fileSize);
    m_buffer = buffer;
    m_offset = static_cast<int64_t>(offset);
    m_length = static_cast<uint32_t>(length);
    // A read into the caller's own buffer is awaited at once: the
    // transport reads ahead of a caller that goes on range after range.
    if (scratch)
        m_fetch = std::make_unique<Streaming::Transport::RangeFetch>(m_request, buffer, m_fileSize, m_offset, m_length);
    m_valid = true;
}

void PendingRead::Start() {
    if (m_valid && m_fetch) m_fetch->Start();
}

void PendingRead::Abandon() {
    if (m_valid && m_fetch) m_fetch->Abandon();
}

bool PendingRead::Finish() {
    // Leaves before the server is deactivated, as none was asked.
    if (!m_valid) return false;
    const bool ok = m_fetch ? m_fetch->Finish()
                            : Streaming::Transport::DownloadRangeBySource(m_request, m_buffer, m_fileSize, m_offset,
                                                                          m_length);
    // A fetch nobody wants any more says nothing about its server.
    if (!ok && !(m_fetch && m_fetch->Abandoned())) Streaming::GetManifestInfo()->DeactivateServer(m_request.url, m_pathId);
    return ok;
}

StorageEntry::~StorageEntry() {
    // Chunks that were never written: their requests learn of it.
    for (WriteItem& item : writeQueue) {
        ChunkBufferPool::Instance().ReleaseSlots(item.slots);
        // Stores state 5, takes one pending write off, which wakes the waiter if it was the last,
        // and gives back the reference held for this item; the request may be gone afterwards.
        if (item.request) item.request->CompleteWrite(true);
    }
    writeQueue.clear();
    partialFile.reset();
    cacheSource.reset();
    httpSource.reset();
}

void StorageEntryRef::Reset() {
    if (m_entry) ReleaseStorageEntry(m_entry);
    // With the pointer cleared, a second Reset releases nothing, so the reference is given back
    // once.
    m_entry = nullptr;
    m_pathId = 0;
}

}  // namespace Storage
}  // namespace Valdrex
