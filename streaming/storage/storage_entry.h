// One streamed file in use: its partial file, its cache and HTTP sources and
// the downloaded chunks waiting for the storage thread, kept in the storage
// registry under the file's path id. StorageEntryRef is the counted
// reference through which everybody holds an entry; the last release
// destroys it (also when storage stopped meanwhile, so that an orphaned
// entry still closes its files and removes its lock file).
//
// Thread safety: the write queue and the partial file's writes are guarded
// by the registry lock (storage_registry.h); the reference count is atomic.
#pragma once

#include "streaming/partial/partial_file_base.h"
#include "streaming/partial/storage_source.h"
#include "streaming/storage/chunk_buffer_pool.h"
#include "streaming/transport/range_fetch.h"
#include "streaming/transport/transport.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

namespace Valdrex {
namespace Streaming {
class StreamingRequest;
}

namespace Storage {

// Supplies nothing: a place for a local cache of chunks.
class CacheSource : public StorageSource {
public:
    CacheSource() : StorageSource(SOURCE_CACHE) {}
    bool Read(void*, uint64_t, uint64_t) override { return false; }
};

// A read of an HttpSource that was started and is finished later: its
// bytes arrive while the starting thread does other work (checks the
// previous read). It keeps what it needs of the source, which may be
// replaced meanwhile. Destroyed unfinished, it stops its transfer and waits.
class PendingRead {
public:
    PendingRead(uint32_t pathId, uint64_t fileSize, void* buffer, uint64_t offset, uint64_t length, bool scratch);
    PendingRead(const PendingRead&) = delete;
    PendingRead& operator=(const PendingRead&) = delete;
    // The bytes are asked for now where they can be received in place.
    void Start();
    // Awaits and checks them; a failure deactivates the server (when the
    // manifest lets it).
    bool Finish();
    // From the thread that started it, while another finishes it: see
    // RangeFetch::Abandon.
    void Abandon();

private:
    const uint32_t m_pathId;
    bool m_valid = false;
    Streaming::Transport::TransportRequest m_request;
    int64_t m_fileSize = 0;
    void* m_buffer = nullptr;
    int64_t m_offset = 0;
    uint32_t m_length = 0;
    // Refers to m_request; only for a scratch buffer (others are fetched in Finish).
    std::unique_ptr<Streaming::Transport::RangeFetch> m_fetch;
};

// Downloads ranges of one manifest file through the streaming transport.
class HttpSource : public StorageSource {
public:
    HttpSource(uint32_t pathId, uint64_t fileSize) : StorageSource(SOURCE_HTTP), m_pathId(pathId), m_fileSize(fileSize) {}
    // Fetches from the manifest's servers; a failure deactivates the server
    // (when the manifest lets it). Lengths above 4 GiB - 1 are refused.
    bool Read(void* buffer, uint64_t offset, uint64_t length) override;
    // The same into a buffer that may hold anything after a failure (a
    // pool buffer): the data is received in place where it can be.
    bool ReadIntoScratch(void* buffer, uint64_t offset, uint64_t length);
    // The same, started now and finished by the caller; the buffer must
    // outlive the read.
    std::unique_ptr<PendingRead> StartScratchRead(void* buffer, uint64_t offset, uint64_t length);

private:
    bool Fetch(void* buffer, uint64_t offset, uint64_t length, bool scratch);

    const uint32_t m_pathId;
    const uint64_t m_fileSize;
};

struct WriteItem {
    Streaming::StreamingRequest* request = nullptr;  // one reference held, or null
    SlotRun slots;
    uint64_t offset = 0;
    int32_t length = 0;
};

struct StorageEntry {
    StorageEntry(uint32_t id, int32_t chunk) : pathId(id), chunkSize(chunk) {}
    ~StorageEntry();
    StorageEntry(const StorageEntry&) = delete;
    StorageEntry& operator=(const StorageEntry&) = delete;

    const uint32_t pathId;
    uint64_t size = 0;
    const int32_t chunkSize;
    std::atomic<int32_t> refCount{1};
    std::unique_ptr<PartialFileBase> partialFile;
    std::unique_ptr<CacheSource> cacheSource;
    std::unique_ptr<HttpSource> httpSource;
    std::deque<WriteItem> writeQueue;
    // The request served last and the stretch fetched for it, to tell a
    // reader that goes on piece after piece (runs are then read ahead).
    // Under the registry lock.
    struct Sequence {
        uint64_t request = 0;  // its serial; 0 = none
        bool continues = false;
        uint64_t lastOffset = 0;
        uint64_t fetchedEnd = 0;
    } sequence;
};

class StorageEntryRef {
public:
    StorageEntryRef() = default;
    ~StorageEntryRef() { Reset(); }
    StorageEntryRef(const StorageEntryRef&) = delete;
    StorageEntryRef& operator=(const StorageEntryRef&) = delete;

    // Releases a held entry and clears the ref.
    void Reset();
    StorageEntry* get() const { return m_entry; }
    uint32_t PathId() const { return m_pathId; }
    explicit operator bool() const { return m_entry != nullptr; }
    StorageEntry* operator->() const { return m_entry; }

private:
    friend StorageEntry* AcquireStorageEntry(StorageEntryRef* ref, uint32_t pathId, bool lookupOnly);
    uint32_t m_pathId = 0;
    StorageEntry* m_entry = nullptr;
};

}  // namespace Storage
}  // namespace Valdrex
