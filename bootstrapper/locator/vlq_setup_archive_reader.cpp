/*
 * Passes the locator's archive requests to the archive library's VFile calls and reduces their
 * results to true or false. A caller opens an archive, directly or out of another one, uses the
 * handle to load files and test folders, then closes it. Files and enumerators opened on the way
 * are closed within the same call, and the class keeps no state of its own.
 */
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
    // Closed before the result is tested, so a failed open does not leak the file handle.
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
    // The size is checked before anything is read, so a huge entry costs
    // no memory.
    HVFILE file = nullptr;
    if (VFileOpenFile(archive, name.c_str(), 0, &file) == 0 || file == nullptr) return false;
    const int64_t size = VFileGetFileSize(file);
    // The sign is tested first because a size of -1 would turn into 2^64 - 1 in the cast. The last
    // bound keeps the size within the 32-bit count that VFileReadFile takes.
    bool read = size >= 0 && static_cast<uint64_t>(size) <= maxBytes && size <= int64_t{UINT32_MAX};
    std::string text;
    if (read) {
        text.resize(static_cast<size_t>(size));
        uint32_t count = 0;
        // An empty file succeeds without a read; a short read, say 90 of 100 bytes, fails.
        read = size == 0 || (VFileReadFile(file, text.data(), static_cast<uint32_t>(size), &count) &&
                             count == static_cast<uint32_t>(size));
    }
    VFileCloseFile(file);
    // On failure the caller's string keeps its old content.
    if (read) *out = std::move(text);
    return read;
}

bool VlqSetupArchiveReader::HasEntriesBelow(ArchiveHandle archive, const std::string& name) {
    Valdrex::Vellio::Enumerator* enumerator = nullptr;
    if (!VFileOpenArchiveEnumerator(archive, name.c_str(), kEnumFilesAndDirectories, &enumerator)) return false;
    char buffer[kNameBufferBytes];
    bool found = false;
    for (;;) {
        int result = VFileEnumeratorNext(enumerator, buffer, sizeof(buffer));
        // Delete markers are skipped: marker, marker, file gives true, while any other result ends
        // the loop with false.
        if (result == Valdrex::Vellio::ENUM_DELETE_MARKER) continue;
        found = result == Valdrex::Vellio::ENUM_FILE || result == Valdrex::Vellio::ENUM_DIRECTORY;
        break;
    }
    VFileCloseArchiveEnumerator(enumerator);
    return found;
}

}  // namespace Bootstrapper
