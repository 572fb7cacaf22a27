// The streaming layer of the file stack (pushed while a download runs):
// every file the manifest lists looks like an ordinary local file, whether
// or not its bytes are here yet. Opening one opens its partial file on the
// stack beneath and hands out a handle of the layer's own (one per path,
// shared by all opens); reading delivers the local bytes and fetches the
// missing chunks on the calling thread (FetchData); path queries, file
// information and directory walks answer from the manifest where it knows
// the path; deletes of manifest files succeed without effect; everything
// else goes down unchanged. Flushing a streamed file writes its queued
// chunks and its bitfield (also at its last close, while flush-on-close is
// on); flushing any other file goes down.
//
// Thread safety: the handle registry's mutex guards the registry and the
// handles' open counts, and is held while a storage file is opened. Reads
// hold no lock of the layer; the storage entry's locks protect the data.
#pragma once

#include "core/file/file_stack.h"
#include "streaming/storage/storage_entry.h"

#include <cstdint>

namespace Valdrex {
namespace Streaming {

// Open flag: keep the file in the split form ("<name>.meta" beside it).
constexpr uint32_t kOpenSplitPartialFile = 0x8000;

const File::OperationTable* StreamingLayerOps();

// Pushes the layer on the process-wide stack and installs the lower-stack
// provider, so that the partial files reach the real files beneath.
void PushStreamingLayer();
// When the layer is the top: pops it and sends FILEOP_SHUTDOWN once to a
// detached copy (which frees every handle still registered). Otherwise
// nothing happens.
void PopStreamingLayer();
bool IsStreamingLayerPushed();

// Reads `*count` bytes at `offset` of the entry's file into `buffer`,
// fetching missing chunks; `*count` is cut to the file's end.
bool FetchData(Storage::StorageEntry* entry, uint64_t offset, uint64_t* count, void* buffer);

// Process-wide switches.
void SetStreamingFlushOnClose(bool on);
bool GetStreamingFlushOnClose();

}  // namespace Streaming
}  // namespace Valdrex
