// Opens arbitrary bytes as an archive (held in a memory file), checks its
// signature, lists every name and reads every listed file: no crash, no
// hang, no read outside the input, and no allocation beyond what a read
// asks and the stored bytes can produce (the library bounds sectors, MD5
// chunks and claimed sizes itself). The first byte picks open flags
// (extended tables, the last archive in the file, tables during the open).
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/enum/enumerator.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/io/archive_file.h"
#include "archive/open/archive_open.h"
#include "archive/sign/archive_authenticate.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Files up to this are read whole into a buffer of their claimed size (the
// caller's allocation); larger ones in pieces, which the library must serve
// without spending memory on the claim.
constexpr int64_t kMaxRead = 1 << 20;
constexpr uint32_t kPiece = 64 * 1024;

void ReadFile(HVARCHIVE archive, const char* name) {
    HVFILE file = nullptr;
    if (VFileOpenFile(archive, name, 0x10, &file) == 0) {
        return;
    }
    const int64_t size = VFileGetFileSize(file);
    uint32_t count = 0;
    if (size > 0 && size <= kMaxRead) {
        std::vector<uint8_t> buffer(static_cast<std::size_t>(size));
        VFileReadFile(file, buffer.data(), static_cast<uint32_t>(size), &count);
        ReadFileAt(file, buffer.data(), size / 2, static_cast<uint32_t>(size - size / 2), &count);
    } else if (size > kMaxRead) {
        std::vector<uint8_t> buffer(kPiece);
        for (const int64_t at : {int64_t{0}, size / 2 + 1, size - 100}) {
            ReadFileAt(file, buffer.data(), at, kPiece, &count);
        }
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
        {
            uint32_t result = 0;
            VFileAuthenticateArchive(archive, &result);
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
                    ReadFile(archive, n.c_str());
                }
            }
            for (const char* special : {"(listfile)", "(attributes)", "(patch_metadata)"}) {
                ReadFile(archive, special);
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
