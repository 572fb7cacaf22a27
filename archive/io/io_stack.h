// The stack cache (System_Vellio::IOStackManager): one I/O stack per flag
// word, built on first request, shared by every file opened with that word
// and kept until the process ends.
//
// What a flag word builds, bottom to top:
//
//   DefaultLayer                  always (answers every operation: false,
//                                 span queries true with the range unchanged)
//   ArchiveFileLayer  0x2         exactly one base layer: 0x2 before 0x4
//   MemoryLayer       0x4         before 0x1
//   PlainFileLayer    0x1
//   BaseOffsetLayer   (unless 0x8000)
//   DeltaLayer        0x400
//   ChecksumLayer     0x8
//   EmptyLayer        0x40        handles nothing, adds no flag
//   ReadBackVerify    0x100       then IOAlignUnit (own flag 0x80) above it
//   MetadataLayer     0x200
//   MD5BlockLayer     0x4000
//   SerializingLayer  0x10        always on top
//
// Thread safety: lookups take no lock (the list only grows and an entry is
// complete before it is linked); insertion is serialised by the manager's
// mutex, and of two threads building one word at once the later discards
// its copy.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace Valdrex {
namespace Vellio {

enum IOStackFlags : uint32_t {
    IO_STACK_PLAIN = 0x1,
    IO_STACK_ARCHIVE = 0x2,
    IO_STACK_MEMORY = 0x4,
    IO_STACK_CHECKSUM = 0x8,
    IO_STACK_SERIALIZE = 0x10,
    IO_STACK_EMPTY = 0x40,
    IO_STACK_ALIGN = 0x80,
    IO_STACK_READ_BACK = 0x100,
    IO_STACK_METADATA = 0x200,
    IO_STACK_DELTA = 0x400,
    IO_STACK_MD5_BLOCKS = 0x4000,
    IO_STACK_NO_BASE_OFFSET = 0x8000,
};

// The top record of the cached stack for the word.
IOLayer* GetIOStack(uint32_t flags);


}  // namespace Vellio
}  // namespace Valdrex
