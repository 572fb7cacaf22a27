#include "streaming/bridge/location_requests.h"

#include "archive/open/archive_header.h"
#include "core/thread/thread.h"
#include "streaming/layer/streaming_handle.h"

namespace Valdrex {
namespace Streaming {

namespace {

uint64_t SpanOffset(const FileLocation& l) { return l.headerOffset + l.block.position; }
uint64_t SpanLength(const FileLocation& l) { return PhysicalLength(l.block.storedSize, l.md5ChunkSize); }

int32_t NextBase(const DeltaBaseFinder& nextBase, FileLocation* location, const std::string& name, int level) {
    if (!IsDeltaLocation(location)) return 0;
    if (level + 1 >= kMaxDeltaChainLevels) return 2;
    return nextBase ? nextBase(location, name) : 2;
}

// Requests the next span of the chain when the previous one succeeded.
class DeltaCompletionCallback : public CompletionCallback {
public:
    DeltaCompletionCallback(const FileLocation& location, std::string name, CompletionCallback* outer,
                            int32_t userValue, DeltaBaseFinder nextBase, int level)
        : m_location(location), m_name(std::move(name)), m_outer(outer), m_userValue(userValue),
          m_nextBase(std::move(nextBase)), m_level(level) {
        if (m_outer) m_outer->AddRef();
    }

    void OnComplete() override {
        if (!Succeeded() || !IsDeltaLocation(&m_location)) {
            Finish(Succeeded(), true);
            return;
        }
        // Finding the base opens archive files under their locks. The thread
        // completing the request may be the storage thread holding the
        // registry lock, which a reader that holds an archive lock waits
        // for: the next step runs on a thread of its own.
        if (!Thread::StartDetached(&ContinueOnOwnThread, this, "Streaming Delta Chain")) Finish(false, true);
    }

private:
    static int32_t ContinueOnOwnThread(void* self) {
        static_cast<DeltaCompletionCallback*>(self)->Continue();
        return 0;
    }

    // Requests the base's span with a callback of its own, which takes over
    // the outer callback; or ends the chain.
    void Continue() {
        const int32_t next = NextBase(m_nextBase, &m_location, m_name, m_level);
        if (next != 1) {
            Finish(next == 0, true);
            return;
        }
        auto* following =
            new DeltaCompletionCallback(m_location, m_name, m_outer, m_userValue, m_nextBase, m_level + 1);
        // By path id: the archive may have been closed since the lookup.
        RequestStreamingDataAsyncForPath(m_location.archivePathId, SpanOffset(m_location), SpanLength(m_location),
                                         following, m_userValue);
        Finish(true, false);
    }

    void Finish(bool success, bool tellOuter) {
        if (m_outer) {
            if (tellOuter && !success) m_outer->MarkFailed();
            m_outer->Release();
        }
        delete this;
    }

    FileLocation m_location;
    std::string m_name;
    CompletionCallback* m_outer;
    int32_t m_userValue;
    DeltaBaseFinder m_nextBase;
    int m_level;  // of m_location along the chain, 0 for the file itself
};

}  // namespace

bool IsDeltaLocation(const FileLocation* location) {
    return location &&
           (location->block.deltaFlag != 0 || (location->block.flags & Vellio::BLOCK_FLAG_PATCH_MASK) != 0);
}

uint64_t PhysicalLength(uint64_t n, uint32_t md5ChunkSize) { return n + Vellio::ChunkMd5Bytes(md5ChunkSize, n); }

bool MakeLocationLocal(const FileLocation& location, bool synchronous, const std::string& name,
                       StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue,
                       const DeltaBaseFinder& nextBase) {
    if (!synchronous) {
        // The chain goes on after the caller returned, perhaps after the
        // archive was closed: it keeps the path id, never the handle.
        FileLocation first = location;
        if (first.archivePathId == 0) first.archivePathId = PathIdOfHandle(first.archiveFile);
        auto* chain = new DeltaCompletionCallback(first, name, callback, userValue, nextBase, 0);
        return RequestStreamingDataAsyncForPath(first.archivePathId, SpanOffset(first), SpanLength(first), chain,
                                                userValue);
    }
    FileLocation current = location;
    for (int level = 0;; ++level) {
        StreamingRequestStatus local;
        StreamingRequestStatus* out = status ? status : &local;
        // A request given up leaves its span missing: that is no success.
        if (!RequestStreamingData(current.archiveFile, SpanOffset(current), SpanLength(current), out, userValue))
            return false;
        switch (NextBase(nextBase, &current, name, level)) {
        case 0:
            return true;
        case 1:
            continue;
        default:
            return false;
        }
    }
}

}  // namespace Streaming
}  // namespace Valdrex
