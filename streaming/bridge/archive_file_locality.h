// Where the stored bytes of a file named in an open archive lie in the
// archive's core file, whether they are local, and asking for them: the
// file's physical span (its stored size plus the archive's MD5 area), then,
// for a delta file, the span of each patch base along its chain, the base
// found by the source MD5 its patch names in the archives searched after
// the delta's own.
#pragma once

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"
#include "streaming/api/streaming_api.h"
#include "streaming/bridge/location_requests.h"
#include "streaming/request/completion_callback.h"

#include <cstdint>
#include <string>

namespace Valdrex {
namespace Streaming {

// The file's block entry, its owning archive's core file, header offset
// and MD5 chunk size. With `archive` 0, or with flag 0x1000 (only the
// archives after `archive`), the owning archive's handle is stored, else
// `archive`. `md5` null or all zero matches any. False when the file is
// not in an archive.
bool GetFileLocation(HVARCHIVE archive, const char* name, const uint8_t* md5, uint32_t flags, FileLocation* out);

// From an open file: its archive, the owning archive's core file (the
// file's own core file without one) and its block entry. False for a file
// that is not open from an archive.
bool GetOpenFileLocation(HVFILE file, FileLocation* out);

// n plus the MD5 area of n stored bytes in `archive`; n when the archive
// cannot be resolved.
uint64_t LogicalToPhysicalArchiveOffset(HVARCHIVE archive, uint64_t n);

// 0 not a delta, 1 `location` now describes the base, 2 failed. The delta
// file is opened by name in the location's archive with the location's MD5
// and its patch information read (so the stored bytes it reads, the start
// of its own span, must be local: the callers ask or fetch that span
// first); the base is the same name with the patch's md5 before in the
// archives after the one that holds the delta. Fails when the delta cannot
// be opened, its patch names no base, md5 before equals md5 after or no
// base has that MD5.
int32_t NextDeltaBase(FileLocation* location, const std::string& name);

// 1 when every physical byte of the file and of each base along its chain
// is local, 0 when not, -1 when the file or a base cannot be found.
int IsArchiveFileLocal(HVARCHIVE archive, const char* name);
// The two answer 1 at once while streaming is not initialised.
int IsNamedFileLocal(const char* name);
int IsArchiveHandleFileLocal(HVARCHIVE archive, const char* name);

// Requests the file's span and its chain (see MakeLocationLocal); false
// when the file is not in an archive.
bool MakeArchiveFileLocal(HVARCHIVE archive, const char* name, bool synchronous, StreamingRequestStatus* status,
                          CompletionCallback* callback, int32_t userValue);
bool MakeFileLocal(const char* name, bool synchronous, StreamingRequestStatus* status, CompletionCallback* callback,
                   int32_t userValue);

// An open file: true without requesting when it is not stored in an
// archive's core file or stores nothing.
bool MakeOpenFileLocal(HVFILE file, bool synchronous, StreamingRequestStatus* status, CompletionCallback* callback,
                       int32_t userValue);

// Counts what the stored range [offset, offset + length), cut to the stored
// size, occupies in the core file: the bytes and the MD5s of their chunks,
// which follow the stored bytes (stored_range_spans.h). total += that
// length, local += its local bytes. False when the file is not in an
// archive.
bool GetArchiveFileLocalAmounts(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length,
                                uint64_t* local, uint64_t* total);
// Every byte of that span local.
bool IsNamedFileRangeLocal(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length);

// The archive's data all there: its file is as long as the archive, or
// longer by a partial file's bitfield and trailer that say it is complete.
bool IsArchiveComplete(HVARCHIVE archive);

}  // namespace Streaming
}  // namespace Valdrex
