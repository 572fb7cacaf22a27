// What an opening of an archive read of the bytes that a session's close
// writes back: the header as it stands in the file and the file's size.
// A write preparation compares the archive on disk with the snapshot its
// opening took: a session of another opening that closed in between wrote
// a new header (its tables stand at new places, or the file grew), and a
// session still under way zeroed the magic, so a preparation that finds
// them the same writes back nothing it did not read.
//
// Thread safety: called under the archive's lock, or while it is opened.
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

struct ArchiveSnapshot {
    bool taken = false;
    uint64_t fileSize = 0;
    uint32_t headerLength = 0;  // bytes of header below, as its size field gives
    uint8_t header[208] = {};
};

// The snapshot of `count` header bytes (at most 208) in a file of `fileSize`.
ArchiveSnapshot SnapshotOf(const uint8_t* header, uint32_t count, uint64_t fileSize);

// Reads the snapshot of the archive's data file as it stands now. False
// when the archive has no named disk file or the reads fail.
bool TakeArchiveSnapshot(VellioArchive* archive, ArchiveSnapshot* out);

// Whether both were taken and hold the same file size and header bytes.
bool SameSnapshot(const ArchiveSnapshot& a, const ArchiveSnapshot& b);

}  // namespace Vellio
}  // namespace Valdrex
