/*
 * Wraps the C memory calls so that a move or fill with a null pointer or zero length does nothing.
 * Free belongs with Alloc and other malloc memory, not with new.
 */
#include "core/string/string_memory.h"

#include <cstdlib>
#include <cstring>

namespace Valdrex {
namespace Memory {

void CopyOverlapSafe(void* destination, const void* source, std::size_t length) {
    if (length == 0 || destination == nullptr || source == nullptr) return;
    std::memmove(destination, source, length);
}

void Fill(void* buffer, std::size_t length, int byte) {
    if (length == 0 || buffer == nullptr) return;
    std::memset(buffer, byte, length);
}

void* Alloc(std::size_t size) { return std::malloc(size); }

void Free(void* pointer) {
    if (pointer != nullptr) std::free(pointer);
}

}  // namespace Memory
}  // namespace Valdrex
