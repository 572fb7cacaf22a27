/*
 * Records what an archive's file looks like at one moment, so that two moments can be compared.
 * TakeArchiveSnapshot gets the file size and the bytes at the archive's offset from the core file
 * and passes them to SnapshotOf, which keeps only the header's own length. SameSnapshot then
 * compares two such records.
 */
#include "archive/open/archive_snapshot.h"

#include "archive/handle/vellio_archive.h"
#include "archive/open/archive_header.h"
#include "archive/table/le_bytes.h"
#include "core/file/file_api.h"

#include <algorithm>
#include <cstring>

namespace Valdrex {
namespace Vellio {

ArchiveSnapshot SnapshotOf(const uint8_t* header, uint32_t count, uint64_t fileSize) {
    ArchiveSnapshot out;
    count = std::min<uint32_t>(count, sizeof out.header);
    // The whole header as its size field gives it (a zeroed magic keeps
    // it), and that field itself.
    const uint32_t claimed = count >= 8 ? Le::Get32(header + 4) : 0;
    // A size field of 44 in a 208-byte read keeps 44 bytes, so later changes behind the header
    // don't count. A field below kHeaderSizeV0 is raised to it, and count caps both, which keeps
    // the copy inside either buffer.
    out.headerLength = std::min<uint32_t>(count, std::max<uint32_t>(claimed, kHeaderSizeV0));
    std::memcpy(out.header, header, out.headerLength);
    out.fileSize = fileSize;
    out.taken = true;
    return out;
}

bool TakeArchiveSnapshot(VellioArchive* archive, ArchiveSnapshot* out) {
    *out = ArchiveSnapshot{};
    ArchiveFile* data = archive->DataFile();
    File::FileHandle* core = data != nullptr ? data->coreFile : nullptr;
    if (core == nullptr || core->path == nullptr || core->path[0] == '\0') {
        return false;
    }
    File::FileInfo info;
    if (!File::GetInfo(core, &info) || info.size < 0) {
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.size);
    const uint64_t at = archive->headerOffset;
    uint8_t header[sizeof out->header] = {};
    // An archive at 900 in a 1000-byte file gives 100 bytes. An offset at or past the end gives 0,
    // which skips the read and still makes a taken snapshot with an empty header.
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(sizeof header, size > at ? size - at : 0));
    if (count > 0 && !File::Read(core, header, static_cast<int64_t>(at), &count, 0)) {
        return false;
    }
    *out = SnapshotOf(header, count, size);
    return true;
}

bool SameSnapshot(const ArchiveSnapshot& a, const ArchiveSnapshot& b) {
    return a.taken && b.taken && a.fileSize == b.fileSize && a.headerLength == b.headerLength &&
           std::memcmp(a.header, b.header, a.headerLength) == 0;
}

}  // namespace Vellio
}  // namespace Valdrex
