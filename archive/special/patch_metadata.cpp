/*
 * Reads an archive's patch metadata once and hands out copies of it; a block lookup by name stands
 * beside that. The loaded flag is set only after a successful read, so a failed load is tried
 * again at the next call.
 */
#include "archive/special/patch_metadata.h"

#include "archive/api/file_lookup.h"
#include "archive/api/file_read.h"
#include "archive/handle/archive_manager.h"
#include "archive/special/listfile.h"
#include "archive/table/table_loader.h"

#include <cstring>
#include <mutex>

namespace Valdrex {
namespace Vellio {

bool LoadPatchMetadata(VellioArchive* archive) {
    std::lock_guard<Lock::RMutex> lock(archive->patchMetadataMutex);
    if (archive->patchMetadataLoaded) {
        return true;
    }
    if (!InitializeTables(archive)) {
        return false;
    }
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!VFileLoadFile64(archive->handle, kPatchMetadataName, &buffer, &size, 1, 0x10)) {
        return false;
    }
    const uint8_t* text = static_cast<const uint8_t*>(buffer);
    // Copies one byte past the text, the terminating 0, so an empty text is kept as a single byte.
    // The copy must be made before the buffer is unloaded.
    archive->patchMetadata.assign(text, text + size + 1);
    VFileUnloadFile(buffer);
    archive->patchMetadataLoaded = 1;
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex::Vellio;

bool VFileGetPatchMetadata(HVARCHIVE handle, std::vector<uint8_t>* out) {
    VellioArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) {
        return false;
    }
    const bool ok = LoadPatchMetadata(archive);
    if (ok && out != nullptr) {
        // LoadPatchMetadata has let go of the mutex when it returns, so the copy takes it again.
        // With a null out the call only loads.
        std::lock_guard<Valdrex::Lock::RMutex> lock(archive->patchMetadataMutex);
        *out = archive->patchMetadata;
    }
    ReleaseArchivePtr(archive);
    return ok;
}

int FindFileBlock(HVARCHIVE archive, const char* name, uint32_t flags, uint32_t* outBlock) {
    const int r = GetFileBlockEntry(archive, name, nullptr, flags, nullptr, nullptr, outBlock, nullptr, -1);
    return r == LOOKUP_DELETE_MARKER ? LOOKUP_NOT_FOUND : r;
}
