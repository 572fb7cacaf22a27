// The 24-byte trailer of a single-file ("ptv3") partial file and the checks
// made on a file's tail. A single-form partial file of length L is
//
//   offset         length   content
//   0              size     the file's data at its final offsets
//   size           B        presence bitfield, B = ceil(ceil(size / chunkSize) / 8)
//   size + B       R        version 4 only: the source record (R = 16), the
//                           digest of where the chunks come from
//                           (partial_source.h); R = 0 for version 3
//   size + B + R   24       trailer
//
// Trailer, little-endian:
//
//   offset  width  field
//   0       4      magic 0x33767470 ("ptv3")
//   4       4      version, 3 (no source record) or 4 (with one)
//   8       4      fileVersion
//   12      8      size
//   20      4      chunkSize
//
// A trailer is valid when the magic and a version match and the chunk size
// is above 0 with a chunk count that fits 32 bits; a file is well formed
// when also size + B + R = L - 24. A file that knows no source is written
// as version 3, byte for byte as before; a reader that knows only version 3
// takes a version 4 file for no partial file and starts it afresh.
#pragma once

#include "core/file/file_stack.h"
#include "core/file/file_types.h"
#include "streaming/partial/chunk_bitfield.h"
#include "streaming/partial/partial_source.h"

#include <cstdint>

namespace Valdrex {
namespace Storage {

struct PartialFileTrailer {
    static constexpr uint32_t kMagic = 0x33767470;
    static constexpr uint32_t kVersion = 3;
    static constexpr uint32_t kVersionWithSource = 4;
    static constexpr uint32_t kBytes = 24;
    static constexpr uint32_t kSourceBytes = 16;

    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t fileVersion = 0;
    uint64_t size = 0;
    int32_t chunkSize = 0;

    bool IsValid() const;
    // The source record's bytes before the trailer (0 or kSourceBytes).
    uint64_t RecordBytes() const { return version == kVersionWithSource ? kSourceBytes : 0; }
    bool SizeMatches(uint64_t expected) const { return IsValid() && size == expected; }
    bool Matches(uint64_t expected, uint32_t expectedVersion) const {
        return SizeMatches(expected) && fileVersion == expectedVersion;
    }
    void Encode(uint8_t out[kBytes]) const;
    static PartialFileTrailer Decode(const uint8_t in[kBytes]);
};

// Chunks of a file of `size` bytes; -1 for a chunk size of 0 or less.
int64_t ChunkCountOf(uint64_t size, int32_t chunkSize);
// Bitfield bytes of such a file.
uint64_t BitfieldBytesOf(uint64_t size, int32_t chunkSize);

// Reads a well-formed file's trailer and, when `bitfield` is not null, its
// bitfield (made by the installed factory and passed through OpenShared with
// the file's path); `source`, when not null, gets the source record (not
// known for a version 3 file). False, with nothing made, on any failure.
bool ReadPartialFileTrailer(File::Layer** stack, File::FileHandle* handle, ChunkBitfield** bitfield,
                            int32_t* chunkSize, uint64_t* size, uint32_t* fileVersion,
                            PartialSource* source = nullptr);
// Longer than 24 bytes and the last 24 begin with the magic.
bool IsPartialFile(File::Layer** stack, File::FileHandle* handle);
// The same, and the trailer's size and file version are the given ones.
bool PartialTrailerMatches(File::Layer** stack, File::FileHandle* handle, uint64_t size, uint32_t fileVersion);
// For an archive whose file is longer than its data: whether the bytes from
// `from` to `to` end in a trailer of a file of `to` bytes, or of a file whose
// bitfield is complete.
bool IsPartialTailComplete(File::Layer** stack, File::FileHandle* handle, uint64_t from, uint64_t to);

}  // namespace Storage
}  // namespace Valdrex
