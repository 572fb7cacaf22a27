// The fetch steps of the storage: finding the next run of missing chunks
// of a range, downloading it into pool buffers and queueing it for the
// storage thread. The request processing thread serves requests with
// FetchForRequest; reads through the streaming layer fetch their pieces
// with the Fetch*Piece functions, straight into the reader's buffer.
//
// Downloads run without the registry lock, started and checked on the
// fetching thread; the URL thread only routes their bytes. When
// the pool is exhausted a fetch waits for buffers to come back (the storage
// thread frees them as it writes) rather than failing.
#pragma once

#include "streaming/storage/storage_entry.h"

#include <cstdint>

namespace Valdrex {
namespace Storage {

enum FetchResult : int32_t { FETCH_DONE = 0, FETCH_MORE = 1, FETCH_FAILED = 2 };
enum PieceKind : int32_t { PIECE_LOCAL = 1, PIECE_REMOTE_ALIGNED = 2, PIECE_REMOTE_UNALIGNED = 3 };

struct ReadPiece {
    uint64_t offset = 0;
    uint64_t length = 0;
    int32_t kind = 0;
};

// The first run of missing chunks of [offset, offset + length), widened to
// whole chunks, in `cursor`; true when it reaches the range's end. The run
// is measured to at most `maxRun` bytes (a fetch takes no more at once, and
// measuring a large missing range whole, under the registry lock, for
// every run of it costs more than the download).
bool FindMissingRun(StorageEntry* entry, uint64_t offset, uint64_t length, FetchCursor* cursor,
                    uint64_t maxRun = UINT64_MAX);
// Downloads the cursor's chunks (shortened to the buffers to be had) into a
// run of pool buffers; `out` keeps the run on success.
bool DownloadRun(StorageEntry* entry, FetchCursor* cursor, SlotRun* out);
// One fetch step of the request: up to three runs are in flight on the
// calling thread (the next ones are asked for while the oldest is awaited
// and checked; past the range's end for a reader that goes on); the oldest is queued for writing once every block
// of it matched its digest, else its buffers go back and the step fails.
// FETCH_DONE once nothing of the range is missing, queued for the request
// or in flight; runs in flight stay for the same request's next step.
int32_t FetchForRequest(StorageEntry* entry, Streaming::StreamingRequest* request);
// After a request of a reader that goes on piece after piece is done (and
// completed for its caller): fills the calling thread's flight with the
// runs after it, so that the transfers go on while the reader turns round
// to its next request, which takes them over. Nothing for other requests.
void ReadAheadAfter(StorageEntry* entry, const Streaming::StreamingRequest* request);
// Stops the calling thread's runs in flight and gives their buffers back
// (their request was dropped, or the thread stops serving).
void AbandonFetches();
// Stops the calling thread's runs in flight for `request` (null: for any
// request), keeping those read ahead for nobody yet: another thread
// finished the request, and the references and buffers its runs hold
// would keep it from completing until this thread serves again.
void DropRequestRuns(const Streaming::StreamingRequest* request);

// What the piece of a read at `offset` is, against the missing run found.
ReadPiece ClassifyReadPiece(uint64_t offset, uint64_t length, const ChunkRange& missing, int32_t chunkSize);
// Whole missing chunks at a chunk boundary, downloaded into `destination`
// and then stored.
bool FetchAlignedPiece(StorageEntry* entry, void* destination, uint64_t offset, int32_t length);
// A missing piece inside one chunk: the chunk is downloaded into a pool
// buffer, the piece copied out, the chunk stored.
bool FetchUnalignedPiece(StorageEntry* entry, void* destination, uint64_t offset, int32_t length);

}  // namespace Storage
}  // namespace Valdrex
