// The shared-memory bitfield factory: the bitfield of a file lives in a
// POSIX shared-memory segment named after the file's absolute path, so that
// processes streaming the same file see each other's chunks at once. It is
// selected only through SelectBitfieldFactory; the program keeps the local
// factory.
//
// Segment header (the data follows the page-rounded header):
//
//   offset  width  field
//   0       4      owner: pid holding the header lock, 0 = free
//   4       4      users: open uses over all processes
//   8       256    64 process slots of 4 bytes (pids, 0 = free)
//
// The header lock is a spin lock on the owner word taken by compare and
// swap; a lock held by a process that died is taken over. Segments are
// made 0600: only the same user shares them.
#pragma once

#include "streaming/partial/chunk_bitfield.h"

#include <string>

namespace Valdrex {
namespace Storage {

class SharedLocalityFactory : public IBitfieldFactory {
public:
    ChunkBitfield* OpenShared(const char* path, int64_t bitCount, ChunkBitfield* initial) override;
    ChunkBitfield* Create(int64_t bitCount) override;
    void Free(ChunkBitfield* bitfield) override;
};

// The segment name of a file's bitfield of `byteCount` bytes ("/" and 30
// upper-case hexadecimal digits); empty when the path cannot be made absolute.
std::string SharedBitfieldName(const char* path, int32_t byteCount);

}  // namespace Storage
}  // namespace Valdrex
