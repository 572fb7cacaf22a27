/*
 * Refreshes the derived header fields in memory, then writes that same buffer out, so the new
 * values stay in memory even if the write fails.
 */
#include "archive/write/header_writer.h"

#include "archive/handle/vellio_archive.h"
#include "archive/io/io_layer.h"
#include "archive/open/archive_header.h"

namespace Valdrex {
namespace Vellio {

bool WriteArchiveHeader(VellioArchive* archive) {
    if (archive->DataFile() == nullptr) {
        return false;
    }
    ArchiveHeader h = ReadArchiveHeader(archive->header);
    h.magic = kArchiveMagic;
    h.headerSize = HeaderSizeForVersion(h.formatVersion);
    // A size of 0x100000010 leaves 0x10 here.
    h.archiveSize32 = static_cast<uint32_t>(h.archiveSize);
    h.sectorShift = SectorShiftFor(archive->sectorSize);
    WriteArchiveHeaderFields(h, archive->header);
    if (h.formatVersion >= 2) {
        // The digest comes after the fields are stored, since it must cover their new values.
        StoreHeaderMD5(archive->header);
    }
    IORequest request;
    request.code = IO_WRITE;
    request.buffer = archive->header;
    request.offset = 0;
    request.length = h.headerSize;
    return InvokeIO(archive->DataFile(), &request);
}

}  // namespace Vellio
}  // namespace Valdrex
