/*
 * Keeps the process-wide chunk size in a relaxed atomic; a size outside the accepted range leaves
 * the earlier value standing.
 */
#include "streaming/partial/chunk_size.h"

#include <atomic>

namespace Valdrex {
namespace Storage {

namespace {
std::atomic<int32_t> g_chunkSize{kDefaultChunkSize};
}

int32_t GetStreamingChunkSize() { return g_chunkSize.load(std::memory_order_relaxed); }

void SetStreamingChunkSize(int32_t size) {
    if (size > 0 && size <= kMaxChunkSize) g_chunkSize.store(size, std::memory_order_relaxed);
}

}  // namespace Storage
}  // namespace Valdrex
