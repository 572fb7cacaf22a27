// Space for appended data in an archive being written: where the next
// file's stored bytes go (the append position, the end of the last live
// data with its chunk MD5s), the sizes promised to files being written (the
// reserved count) and the gaps that deleted files left behind (the
// free-space map, physical capacity -> block index).
//
// Physical size: in an archive with an MD5 chunk size c > 0, s stored bytes
// occupy s + 16 x ceil(s / c) bytes (16 bytes of MD5 behind each chunk).
//
// Thread safety: every function here takes the archive's space mutex
// (recursive); VFileLockAppendPosition leaves it held until
// VFileCommitFileSpace, on the same thread. The sector writers do not use
// that pair: a new sectored file takes room for its largest stored form in
// one step, in a freed gap or at the end, and gives back what it did not
// use (TakeRoom, ReturnRoom).
#pragma once

#include <cstdint>

#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

// 16 x ceil(length / c), 0 without MD5 chunks.
uint64_t Md5Overhead(const VellioArchive* archive, uint64_t length);
uint64_t PhysicalSize(const VellioArchive* archive, uint64_t storedSize);
// Whether some stored size s has exactly this physical size.
bool IsPhysicalSize(const VellioArchive* archive, uint64_t physical);
// The stored size of a physical size that IsPhysicalSize accepts.
uint64_t StoredSizeOf(const VellioArchive* archive, uint64_t physical);

// Hands out `size` bytes (chunk room added unless raw): from the smallest
// fitting freed block when `reuse`, else at the append position, which
// advances, taking the size off the reserved count.
uint64_t AllocateSpace(VellioArchive* archive, uint64_t size, bool reuse, bool raw);
// An allocation at the end that used less than it reserved gives the rest back.
void TrimAllocation(VellioArchive* archive, uint64_t position, uint64_t reserved, uint64_t used, bool raw);

// Room for a new sectored file, `room` stored bytes (chunk room added): with
// `reuse`, the front of the smallest freed gap that holds them (its block
// index in `gap`), whose rest stays a gap that other files written at the
// same time may take, else at the append position (`gap` = kNoGap). The
// room is held (heldRooms) until ReturnRoom. The reserved count is the
// caller's.
//
// Gaps need no mark of being taken: a freed entry always describes the
// free bytes it holds (an entry of none stands for nothing, and the close
// may keep or drop it), held room counts as live for every rebuild of the
// map, and no block index in the map is one a held room depends on.
constexpr uint32_t kNoGap = 0xFFFFFFFFu;
uint64_t TakeRoom(VellioArchive* archive, uint64_t room, uint32_t* gap, bool reuse);
// What the file whose room starts at `position` did not use of it (`used`
// stored bytes) goes back: to the append position when nothing was placed
// behind it; to the gap it came from when that gap still starts right
// behind it; else it becomes a gap of its own (a freed block entry,
// appended under the archive's lock, that the close keeps). Takes the
// archive's lock, then the space mutex; nothing for an empty room.
void ReturnRoom(VellioArchive* archive, uint64_t position, uint64_t used, uint32_t gap);
// Once per archive: the end of the live data (and of the session's kept
// ranges) from `start` on; rebuilds the free-space map.
void ComputeAppendPosition(VellioArchive* archive, uint32_t start);
// Before anything is placed: the append position and the free-space map
// again, from the entries as they are now.
void RecomputeAppendPosition(VellioArchive* archive, uint32_t start);
// The free-space map: the complement of the live stored ranges below the
// append position. Each gap belongs to the freed entry (no "exists" flag,
// stored size above 0) at its start and reaches to the next live range;
// that entry's stored size becomes what the gap holds (less a last chunk
// too short for data). Freed entries inside a gap, inside live data or past
// the append position become empty; emptied entries start no gap, and no
// entry moves, so the rebuild is as safe at close as when preparing. The
// session's kept ranges and the room files being written hold count as
// live, and the entries of files deleted in kept ranges stay as they are,
// to give their room to the next session.
void RebuildFreeSpace(VellioArchive* archive);

// When the archive is prepared for writing: the live stored ranges below
// `below` (where its write-cache backup's tail starts) become the session's
// kept ranges, which no allocation hands out and no deletion gives back
// before the close, so that a rollback finds every old file's bytes. With
// `everyByte` (a signed archive, whose signature covers freed room too)
// all of [header end, below) is kept: the session appends, and its backup
// stays the tail.
void KeepSessionStartRanges(VellioArchive* archive, uint64_t below, bool everyByte);
// Whether [start, end) meets one of the session's kept ranges.
bool SessionKeepsAny(const VellioArchive* archive, uint64_t start, uint64_t end);

// Promises `size` bytes (plus chunk room) to a new file. With a classic hash
// table the room left below the format's 32- or 48-bit limit is counted
// signed: a reservation past the limit fails, also once the limit is spent.
bool ReserveFileSpace(VellioArchive* archive, uint64_t size);

uint32_t ArchiveBlockCount(const VellioArchive* archive);

}  // namespace Vellio
}  // namespace Valdrex

// The append position, with the space mutex left held.
uint64_t VFileLockAppendPosition(Valdrex::Vellio::VellioArchive* archive);
// Advances the append position by the file's physical stored size, takes its
// physical file size off the reserved count and releases the space mutex.
bool VFileCommitFileSpace(HVFILE file);
// The physical size of the block's stored data (a view asks its parent).
uint64_t VFileGetPhysicalStoredSize(Valdrex::Vellio::VellioArchive* archive, uint32_t blockIndex);
uint64_t VFileGetMD5Overhead(Valdrex::Vellio::VellioArchive* archive, uint64_t length);
