// Smaller stack and symbol services of the crash handler's unit, offered to
// the program though nothing in a run calls them: the caller's own return
// addresses, an address's offset in its image, a stack's hash, finding a
// symbol in one image, and naming the calling thread after a function.
#pragma once

#include <cstdint>

#include "diagnostics/stack/stack_frame.h"

namespace Valdrex {
namespace Debug {

// Return addresses along the caller's frame-pointer chain (frame 0 is the
// return into the caller of this function); the number stored.
int CaptureOwnStack(uint64_t* addresses, int capacity);

// The offset of `address` from the start of the image that holds it; 0
// when none does.
uint64_t GetImageOffset(uint64_t address);

// MD5 of the image offsets (4 bytes each, little-endian) of up to 50
// frames of `thread`; the digest is cleared first and stays zero for
// thread 0.
void HashStack(ThreadId thread, uint8_t digest[16]);

// The address of `name` in the loaded image `libraryPath`: the loader's
// answer, else a search of the image file's symbol table; 0 when unknown.
uint64_t FindSymbolInImage(const char* libraryPath, const char* name);

// Names the calling thread after the function that holds `address`.
void NameThreadAfterSymbol(uint64_t address);

}  // namespace Debug
}  // namespace Valdrex
