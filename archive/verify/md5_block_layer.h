// MD5BlockLayer (stack flag 0x4000): the only layer of a validation file V
// that sits between a file F's I/O handler and the archive's data file in
// archives whose MD5 chunk size C is positive. Every C bytes of F's stored
// data have an MD5 in a table stored right after the data:
//
//   rel 0      the stored data, D bytes (the stored size; the file size
//              when the stored size is 0)
//   rel D      ceil(D / C) entries of 16 bytes; entry i is the MD5 of
//              bytes [i * C, min((i + 1) * C, D))
//
// Requests carry archive offsets; the layer works with rel = offset - the
// file offset. A read is validated chunk by chunk (whole chunks in the
// caller's buffer, partial head and tail chunks through a chunk buffer);
// a damaged chunk goes to V's error handler up to three times, which may
// fetch it and its MD5 again. A read that does not lie inside [0, D] is
// refused. Writes keep the table up to date (partly covered chunks are
// read back and checked first; a gap is filled with zeros) and Close
// writes it after the data. Span queries round out to whole chunks.
//
// V reads and writes through its hooks, that is its base I/O handler over
// the archive's data file, whose base offset is reset to the file offset
// before each request.
//
// Thread safety: none; a shared file is opened with the serialising bit,
// which serialises the requests that reach V.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace Valdrex {
namespace Vellio {

struct ArchiveFile;

const IOLayerTable& MD5BlockLayerTable();

// Where F's stored data starts in the archive (the writers and the delta
// layer move it); false when V has no MD5 block state.
bool SetBlockValidationOffset(ArchiveFile* validation, int64_t fileOffset);

// F's stored data is written anew from its start with `dataSize` bytes (an
// in-place rewrite, which may be shorter than the old data): the digests
// are built from the new bytes alone and Close writes them right behind
// the new end. False when V has no MD5 block state.
bool RestartBlockValidation(ArchiveFile* validation, uint64_t dataSize);

// Writes the table of a file being written now, as Close would, so that
// the caller learns whether it reached the archive; Close then writes
// nothing. True when there is nothing to write.
bool WriteBlockValidationTable(ArchiveFile* validation);

}  // namespace Vellio
}  // namespace Valdrex
