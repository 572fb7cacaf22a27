#include "bootstrapper/locator/vlq_setup_archive_reader.h"

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/enum/enumerator.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/io/archive_file.h"
#include "archive/open/archive_open.h"

namespace Bootstrapper {

namespace {
constexpr int32_t kPriority = 1;
constexpr uint32_t kOpenFlags = 2048;
constexpr uint32_t kEnumFilesAndDirectories = 6;
constexpr uint32_t kNameBufferBytes = 1025;
}  // namespace

void VlqSetupArchiveReader::SetRepairDisabled(bool disabled) { VFileSetRepairDisabled(disabled); }

bool VlqSetupArchiveReader::OpenArchive(const std::string& path, ArchiveHandle* out) {
    HVARCHIVE handle = 0;
    if (!VFileOpenArchive(path.c_str(), kPriority, kOpenFlags, &handle)) {
        *out = 0;
        return false;
    }
    *out = handle;
    return true;
}

bool VlqSetupArchiveReader::OpenNestedArchive(ArchiveHandle outer, const std::string& name, ArchiveHandle* out) {
    *out = 0;
    HVFILE file = nullptr;
    if (VFileOpenFile(outer, name.c_str(), 0, &file) == 0 || file == nullptr) return false;
    HVARCHIVE inner = 0;
    // The inner archive holds its own reference on the file.
    bool opened = VFileOpenArchiveFromFile(file, name.c_str(), kPriority, kOpenFlags, &inner);
    VFileCloseFile(file);
    if (!opened) return false;
    *out = inner;
    return true;
}

void VlqSetupArchiveReader::CloseArchive(ArchiveHandle archive) {
    if (archive != 0) VFileCloseArchive(archive);
}

bool VlqSetupArchiveReader::LoadFile(ArchiveHandle archive, const std::string& name, uint64_t maxBytes,
                                     std::string* out) {
    void* buffer = nullptr;
    uint32_t size = 0;
    // One zero byte after the text, as the readers of these files expect.
    if (!VFileLoadFile(archive, name.c_str(), &buffer, &size, 1, 0) || buffer == nullptr) return false;
    bool fits = size <= maxBytes;
    if (fits) out->assign(static_cast<const char*>(buffer), size);
    VFileUnloadFile(buffer);
    return fits;
}

bool VlqSetupArchiveReader::HasEntriesBelow(ArchiveHandle archive, const std::string& name) {
    Valdrex::Vellio::Enumerator* enumerator = nullptr;
    if (!VFileOpenArchiveEnumerator(archive, name.c_str(), kEnumFilesAndDirectories, &enumerator)) return false;
    char buffer[kNameBufferBytes];
    bool found = false;
    for (;;) {
        int result = VFileEnumeratorNext(enumerator, buffer, sizeof(buffer));
        if (result == Valdrex::Vellio::ENUM_DELETE_MARKER) continue;
        found = result == Valdrex::Vellio::ENUM_FILE || result == Valdrex::Vellio::ENUM_DIRECTORY;
        break;
    }
    VFileCloseArchiveEnumerator(enumerator);
    return found;
}

}  // namespace Bootstrapper
