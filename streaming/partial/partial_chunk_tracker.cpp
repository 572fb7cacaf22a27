/*
 * Adds up the bytes of partly written chunks until each chunk is full. The constructor takes over
 * counts saved under the same key and the destructor saves unfinished ones, so they survive a
 * close and reopen within the process.
 */
#include "streaming/partial/partial_chunk_tracker.h"

#include <mutex>

namespace Valdrex {
namespace Storage {

namespace {

std::mutex& SavedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::map<int64_t, uint64_t>>& Saved() {
    static auto* saved = new std::map<std::string, std::map<int64_t, uint64_t>>;
    return *saved;
}

}  // namespace

PartialChunkTracker::PartialChunkTracker(std::string key, uint64_t size, int32_t chunkSize)
    : m_key(std::move(key)),
      lastChunkBytes(chunkSize > 0 ? size % static_cast<uint64_t>(chunkSize) : 0),
      m_chunkSize(chunkSize),
      chunkCount(chunkSize > 0 ? static_cast<int64_t>((size + chunkSize - 1) / chunkSize) : 0) {
    std::lock_guard<std::mutex> hold(SavedMutex());
    auto found = Saved().find(m_key);
    if (found != Saved().end()) {
        m_counts = std::move(found->second);
        Saved().erase(found);
    }
}

PartialChunkTracker::~PartialChunkTracker() {
    if (m_counts.empty()) return;
    std::lock_guard<std::mutex> hold(SavedMutex());
    Saved()[m_key] = std::move(m_counts);
}

uint64_t PartialChunkTracker::FullSize(int64_t chunk) const {
    if (chunk == chunkCount - 1 && lastChunkBytes != 0) return lastChunkBytes;
    return static_cast<uint64_t>(m_chunkSize);
}

bool PartialChunkTracker::Add(int64_t chunk, uint64_t bytes) {
    const uint64_t full = FullSize(chunk);
    auto found = m_counts.find(chunk);
    if (found == m_counts.end()) {
        if (bytes >= full) return true;
        m_counts[chunk] = bytes;
        return false;
    }
    found->second += bytes;
    if (found->second < full) return false;
    // A complete chunk keeps no entry, so HasCount is true for unfinished chunks only.
    m_counts.erase(found);
    return true;
}

void ClearSavedChunkCounts() {
    std::lock_guard<std::mutex> hold(SavedMutex());
    Saved().clear();
}

}  // namespace Storage
}  // namespace Valdrex
