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
    if (length > UINT32_MAX || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    Streaming::ManifestInfo* manifest = Streaming::GetManifestInfo();
    const Streaming::Manifests::FileItem* file = manifest->GetFileEntry(m_pathId);
    if (!file) return false;
    Streaming::Transport::TransportRequest request;
    request.url = manifest->GetRemoteUrl(m_pathId);
    request.remotePath = file->path + file->displayName;
    request.transport = manifest->GetFileTransport(m_pathId);
    request.maxretry = manifest->GetMaxRetry(request.url, m_pathId);
    request.SetServers(manifest->Servers());
    request.scratchDestination = scratch;
    const bool ok = Streaming::Transport::DownloadRangeBySource(request, buffer, static_cast<int64_t>(m_fileSize),
                                                                static_cast<int64_t>(offset),
                                                                static_cast<uint32_t>(length));
    if (!ok) manifest->DeactivateServer(request.url, m_pathId);
    return ok;
}

StorageEntry::~StorageEntry() {
    // Chunks that were never written: their requests learn of it.
    for (WriteItem& item : writeQueue) {
        ChunkBufferPool::Instance().ReleaseSlots(item.slots);
        if (item.request) item.request->CompleteWrite(true);
    }
    writeQueue.clear();
    partialFile.reset();
    cacheSource.reset();
    httpSource.reset();
}

void StorageEntryRef::Reset() {
    if (m_entry) ReleaseStorageEntry(m_entry);
    m_entry = nullptr;
    m_pathId = 0;
}

}  // namespace Storage
}  // namespace Valdrex
