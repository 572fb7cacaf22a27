// Raw memory helpers that go with the string toolkit: moves that tolerate
// overlap, fills and the plain heap pair Alloc/Free.
#pragma once

#include <cstddef>

namespace Valdrex {
namespace Memory {

void CopyOverlapSafe(void* destination, const void* source, std::size_t length);

// Note the order: the length comes before the fill byte.
void Fill(void* buffer, std::size_t length, int byte);

void* Alloc(std::size_t size);
void Free(void* pointer);

}  // namespace Memory
}  // namespace Valdrex
