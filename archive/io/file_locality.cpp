/*
 * Decides whether the bytes a file needs are already present locally. A range inside an archive is
 * followed outwards through the enclosing data files to a core file and an offset within it, and
 * that pair is then checked. UnderlyingCoreFile and PhysicalOffset have to end at the same level,
 * because one supplies the file and the other the position in it.
 */
#include "archive/io/file_locality.h"

#include "archive/handle/vellio_archive.h"
#include "archive/io/range_locality.h"
#include "archive/write/space_allocator.h"

namespace Valdrex {
namespace Vellio {

bool IsFileRangeLocal(File::FileHandle* coreFile, uint64_t position, uint64_t length) {
    // An empty range, a missing core file and a file that is not streamed all count as local, so
    // only streamed files reach the range check.
    if (length == 0 || coreFile == nullptr || !IsFileStreamed(coreFile)) {
        return true;
    }
    return IsFileRangePresent(coreFile, position, length);
}

File::FileHandle* UnderlyingCoreFile(const ArchiveFile* file) {
    // Archives nest only as deep as files were opened from files.
    for (int depth = 0; file != nullptr && depth < 64; ++depth) {
        if (File::FileHandle* core = CoreFileOf(file)) {
            return core;
        }
        file = file->archive != nullptr ? file->archive->DataFile() : nullptr;
    }
    return nullptr;
}

uint64_t PhysicalOffset(const ArchiveFile* file, uint64_t offset) {
    for (int depth = 0; file != nullptr && depth < 64; ++depth) {
        // Offset 20 in a file with base 0 and entry position 1000 becomes 1020; if the archive's
        // data file has base 512 and a core handle, the result is 1532.
        offset += file->baseOffset;
        if (CoreFileOf(file) != nullptr || file->archive == nullptr) {
            return offset;
        }
        offset += file->entry.position;
        file = file->archive->DataFile();
    }
    return offset;
}

bool IsArchiveRangeLocal(const ArchiveFile* dataFile, uint64_t position, uint64_t length) {
    File::FileHandle* core = UnderlyingCoreFile(dataFile);
    return IsFileRangeLocal(core, PhysicalOffset(dataFile, position), length);
}

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex;
using namespace Valdrex::Vellio;

File::FileHandle* VFileGetUnderlyingFile(HVFILE file) {
    return file != nullptr ? UnderlyingCoreFile(file->file) : nullptr;
}

bool IsArchiveFileRangeLocal(HVFILE handle, bool raw) {
    if (handle == nullptr || handle->file == nullptr) {
        return true;
    }
    const ArchiveFile* file = handle->file;
    const bool delta = file->entry.deltaFlag != 0 || (file->entry.flags & BLOCK_FLAG_PATCH_MASK) != 0;
    // A raw query concerns the stored bytes alone, so it skips the chain.
    if (delta && !raw && file->archive != nullptr) {
        // Its patched form needs every base along its chain as well.
        const HVARCHIVE owner = file->ownerHandle != 0 ? file->ownerHandle : file->archive->handle;
        const int chain = IsDeltaFileChainPresent(owner, file->name.c_str());
        // A judged chain settles the answer, and only 1 means present; an unjudged one falls
        // through to the file's own stored range.
        if (chain != kChainNotJudged) {
            return chain == 1;
        }
    }
    if (file->archive != nullptr) {
        const uint64_t length = PhysicalSize(file->archive, file->entry.storedSize);
        return IsArchiveRangeLocal(file->archive->DataFile(), file->entry.position, length);
    }
    return IsFileRangeLocal(file->coreFile, 0, file->entry.storedSize);
}
