// IOAlignUnit (own flag 0x80, pushed with 0x100 above the read-back
// layer): turns reads and writes at any offset into I/O of whole 1 MiB
// units below, through a write-back cache of four units (most recently
// used first) in one block aligned to 64 KiB. A write's whole units go
// straight below in one request; its partial head and tail units are
// cached dirty and written back when evicted, flushed or closed, in
// ascending order. The last unit is written only up to the logical size.
//
//   L  logical size, as seen from above (GetSize)
//   P  physical size, the bytes known to exist below
//
// A read outside [0, L] fails with error 10 "IOAlignUnit::Read - Range
// Error" (component 1); DiscardBuffers drops the cached units unwritten.
// Close closes the layers below even when its final write-back fails, and
// then fails.
//
// Thread safety: per file, not locked (the serialising layer does that).
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace Valdrex {
namespace Vellio {

constexpr uint32_t kAlignUnitBytes = 0x100000;

const IOLayerTable& AlignUnitLayerTable();

}  // namespace Vellio
}  // namespace Valdrex
