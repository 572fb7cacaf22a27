// Blocks of an archive by index: whether a block's physical span (its
// stored bytes and their MD5s) is local, and asking for a part of it. A
// view is resolved to the root archive whose tables and file hold its
// blocks.
#pragma once

#include "archive/handle/archive_handle.h"

#include <cstdint>

namespace Valdrex {
namespace Streaming {

// 1 local (also when the archive cannot be resolved, and for a block past
// the table, which holds no bytes), 0 not.
int IsArchiveBlockLocal(HVARCHIVE archive, uint32_t blockIndex);

// Asks for [offset, offset + length) of the block's physical span, cut to
// the span; no status, callback or user value. True with nothing to ask
// (an offset at or past the span's end); false when the archive cannot be
// resolved or the request fails (a synchronous request given up included).
bool MakeArchiveBlockRangeLocal(HVARCHIVE archive, uint32_t blockIndex, uint64_t offset, uint64_t length,
                                bool synchronous);

}  // namespace Streaming
}  // namespace Valdrex
