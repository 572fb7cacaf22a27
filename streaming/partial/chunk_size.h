// The process-wide chunk size: the unit of presence bits, of storage writes
// and of the chunk buffer pool. New partial files and storage entries take
// the value in force when they are made.
//
// The pool's buffers are made once with kMaxChunkSize bytes each, so the
// size can be lowered but never raised above that; other values are ignored.
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Storage {

constexpr int32_t kDefaultChunkSize = 16384;
constexpr int32_t kMaxChunkSize = kDefaultChunkSize;

int32_t GetStreamingChunkSize();
// Accepts 1 .. kMaxChunkSize.
void SetStreamingChunkSize(int32_t size);

}  // namespace Storage
}  // namespace Valdrex
