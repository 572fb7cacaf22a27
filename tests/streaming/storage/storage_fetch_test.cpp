#include "streaming/storage/storage_fetch.h"

#include "core/lock/mutex.h"
#include "streaming/layer/streaming_handle.h"
#include "streaming/request/streaming_request.h"
#include "streaming/storage/storage_registry.h"
#include "tests/streaming/streaming_road.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

namespace F = Valdrex::File;
namespace S = Valdrex::Streaming;
namespace St = Valdrex::Storage;
using Standins::ContentServer;

class StorageFetch : public StreamingTest::RoadTest {};

// A request's next step does not fetch again what its last step queued
// and the storage thread has not written yet. Here it cannot write: the
// test holds the registry lock, under which every batch is written.
TEST_F(StorageFetch, ARunQueuedButNotYetWrittenIsNotFetchedAgain) {
    ContentServer server(content.path());
    const int32_t block = 262144;  // 16 chunks
    const std::string data = StreamingTest::RandomBytes(8 * block + 5, 9);
    const std::string manifest = Publish("q.bin", data, {server.BaseUrl()}, block);
    ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr, nullptr))
        << Errors();
    F::FileHandle* handle = nullptr;
    ASSERT_TRUE(F::Open(LocalPath("q.bin").c_str(), F::OPEN_READ, &handle));
    const uint32_t id = S::PathIdOfHandle(handle);
    St::StorageEntryRef ref;
    St::StorageEntry* entry = St::AcquireStorageEntry(&ref, id, true);
    ASSERT_NE(entry, nullptr);
    // Eight blocks: 128 chunks, more than one pool run of 127.
    S::StreamingRequest* request = S::StreamingRequest::Make(id, 0, 8 * static_cast<uint64_t>(block));
    ASSERT_EQ(request->State(), S::REQUEST_NEEDS_DOWNLOAD);
    {
        Valdrex::Lock::AutoLock hold(St::RegistryLock());
        EXPECT_EQ(St::FetchForRequest(entry, request), St::FETCH_MORE) << "seven blocks fit one run";
        EXPECT_EQ(St::FetchForRequest(entry, request), St::FETCH_DONE) << "the eighth block is the rest";
    }
    // The fetching is done: the request now waits for its two writes only.
    request->AddRef();
    request->CompleteWrite(false);
    EXPECT_EQ(request->Wait(5000), S::REQUEST_LOCAL);
    request->Release();
    ref.Reset();
    F::Close(handle);

    std::vector<std::pair<unsigned long long, unsigned long long>> ranges;
    for (const auto& logged : server.Requests()) {
        if (logged.path != "/data/q.bin") continue;
        unsigned long long first = 0, last = 0;
        ASSERT_EQ(std::sscanf(logged.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last), 2);
        ranges.emplace_back(first, last);
    }
    ASSERT_EQ(ranges.size(), 2u);
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges[0].first, 0u);
    EXPECT_EQ(ranges[1].first, ranges[0].second + 1) << "a queued run was asked for again";
    EXPECT_EQ(ranges[1].second + 1, 8u * (block + 32));
}

}  // namespace
