// ChecksumLayer (stack flag 0x8): hashes a file's bytes as they pass, in
// order, while the file is read or written whole. Chosen at Open:
//
//   verify       the file has a signature, signature checks are on and it
//                is not opened for writing: the MD5 of the bytes read is
//                compared with the file's MD5 (a registered signature
//                replaces it) when the last byte arrives
//   store        the archive's checksum flags (0x1 CRC32, 0x4 MD5) ask for
//                it: the sums of the bytes written go into the block entry
//   otherwise    nothing is computed
//
// Reads must arrive in order; a gap of at most 1024 bytes (or a tenth of
// the file) is filled by reading it from below, a longer one leaves the
// hash unfinished. A verified file has its signature flag cleared, so it
// is verified once; a mismatch keeps the flag. A verify interrupted by
// Close is saved in the archive (under its lock) and resumed by the next
// Open of the same block.
//
// Thread safety: the state is per file and not locked; the saved progress
// is guarded by the archive's lock.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace Valdrex {
namespace Vellio {

struct ArchiveFile;

const IOLayerTable& ChecksumLayerTable();

// Called with the file's name and a report (the computed MD5, the size,
// the streaming-initialised flag and the archives along the patch chain)
// when a signed file's MD5 does not match; null removes it.
using MD5MismatchHook = void (*)(const char* name, const char* report);
void SetMD5MismatchHook(MD5MismatchHook hook);

// The flag the streaming layer sets while streaming is initialised; the
// mismatch report prints it and the bootstrapper reads it here.
void SetStreamingInitializedFlag(bool on);
bool IsStreamingInitializedFlag();

}  // namespace Vellio
}  // namespace Valdrex

void VFileSetMD5MismatchHook(Valdrex::Vellio::MD5MismatchHook hook);
