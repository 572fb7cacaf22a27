// Opens arbitrary bytes as an archive (held in a memory file), lists every
// name and reads every listed file whole: no crash, no hang, no read
// outside the input. The first byte picks open flags (extended tables, the
// last archive in the file, tables during the open).
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/enum/enumerator.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/io/archive_file.h"
#include "archive/open/archive_open.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Files above this are skipped: their size is the input's to choose.
constexpr int64_t kMaxRead = 1 << 20;

void ReadWhole(HVARCHIVE archive, const char* name) {
    HVFILE file = nullptr;
    if (VFileOpenFile(archive, name, 0x10, &file) == 0) {
        return;
    }
    const int64_t size = VFileGetFileSize(file);
    if (size > 0 && size <= kMaxRead) {
        std::vector<uint8_t> buffer(static_cast<std::size_t>(size));
        uint32_t count = 0;
        VFileReadFile(file, buffer.data(), static_cast<uint32_t>(size), &count);
        ReadFileAt(file, buffer.data(), size / 2, static_cast<uint32_t>(size - size / 2), &count);
    }
    VFileCloseFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Valdrex::Vellio;
    static const bool setUp = [] {
        VFileSetRepairDisabled(true);
        VFileEnableFallbackRead(false);
        return true;
    }();
    (void)setUp;
    if (size < 1 || size > (1u << 24)) {
        return 0;
    }
    const uint8_t choice = data[0];
    uint32_t flags = 0x10000u;  // never 0x10: nothing is written
    flags |= (choice & 1) ? 0x400u : 0;
    flags |= (choice & 2) ? 0x20u : 0;
    flags |= (choice & 4) ? 0x800u : 0;
    flags |= (choice & 8) ? 0x8u : 0;
    MemoryBuffer memory;
    memory.size = static_cast<uint32_t>(size - 1);
    memory.data = static_cast<uint8_t*>(std::malloc(size));
    std::memcpy(memory.data, data + 1, size - 1);
    HVFILE file = OpenMemoryFile(&memory);
    HVARCHIVE archive = 0;
    if (file != nullptr && VFileOpenArchiveFromFile(file, "fuzz.vlq", 0, flags, &archive)) {
        // Huge sectors would make every read allocate what the input asks.
        if (VFileGetArchiveSectorSize(archive) <= kMaxRead) {
            for (const uint32_t walk : {0x17u, 0x7u}) {
                Enumerator* e = nullptr;
                if (!VFileOpenArchiveEnumerator(archive, "", walk, &e)) {
                    continue;
                }
                std::vector<std::string> names;
                char name[1025];
                for (int i = 0; i < 4096; ++i) {
                    const int status = VFileEnumeratorNext(e, name, sizeof name);
                    if (status != 2 && status != 3 && status != 4) {
                        break;
                    }
                    names.emplace_back(name);
                }
                VFileCloseArchiveEnumerator(e);
                for (const std::string& n : names) {
                    ReadWhole(archive, n.c_str());
                }
            }
            for (const char* special : {"(listfile)", "(attributes)", "(patch_metadata)"}) {
                ReadWhole(archive, special);
            }
            HVFILE user = nullptr;
            if (VFileOpenArchiveUserData(archive, &user)) {
                VFileCloseFile(user);
            }
        }
        VFileCloseArchive(archive);
    }
    VFileCloseFile(file);
    std::free(memory.data);
    return 0;
}
