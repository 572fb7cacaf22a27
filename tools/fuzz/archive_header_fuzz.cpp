// Archives of header versions 0 to 5 whose header size and position fields
// the input edits: each is opened for reading, then for writing, given a
// file, closed and opened again. Whatever the fields say, a close that
// answers true keeps every file that read before with the same bytes, reads
// no file as other bytes, holds the new file, and leaves a file no larger
// than what it holds; a session that is refused changes nothing. Any other outcome aborts with what
// happened.
//
// Input: byte 0 picks the seed archive (its version, HET and BET tables,
// an extended block table, table compression, MD5 chunks), byte 1 the open
// flags and what happens to the header's MD5s, then edits of 4 bytes each
// (field, operation, 16-bit operand); the seeds are laid out in-process by
// the test builder.
#include "archive/api/file_read.h"
#include "archive/backup/write_cache_backup.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/open/archive_header.h"
#include "archive/open/archive_open.h"
#include "archive/table/le_bytes.h"
#include "archive/write/file_create.h"
#include "tests/archive/builder/archive_builder.h"
#include "tools/fuzz/archive_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace ArchiveTest;
namespace Le = Valdrex::Vellio::Le;

constexpr uint32_t kWrite = 0x10;
constexpr uint32_t kLoad = 0x800;
constexpr uint32_t kExtended = 0x400;
constexpr std::size_t kHeaderAt = 512;  // behind user data, so positions count from the header
constexpr uint32_t kNewFileBytes = 3000;
const char* const kNewName = "fuzz\\new.bin";

struct Field {
    uint32_t offset;
    uint32_t width;
};
// The size and position fields, in the order of the header.
const Field kFields[] = {{4, 4},  {8, 4},  {16, 4}, {20, 4}, {24, 4}, {28, 4},  {32, 8},  {40, 2}, {42, 2},
                         {44, 8}, {52, 8}, {60, 8}, {68, 8}, {76, 8}, {84, 8}, {92, 8}, {100, 8}};

std::vector<uint8_t> Content(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i % 7 == 0 ? seed + i / 7 : "header fuzz "[i % 12]);
    }
    return out;
}

std::vector<FileSpec> SeedFiles() {
    std::vector<FileSpec> files;
    const Layout layouts[] = {Layout::Whole, Layout::Sectored, Layout::SingleUnit, Layout::Sectored};
    const std::size_t sizes[] = {700, 9000, 3000, 4097};
    const char* const names[] = {"a.txt", "dir\\b.bin", "c.dat", "dir\\sub\\e.bin"};
    for (int i = 0; i < 4; ++i) {
        FileSpec f;
        f.name = names[i];
        f.data = Content(sizes[i], static_cast<uint32_t>(i * 31 + 1));
        f.layout = layouts[i];
        f.zlib = layouts[i] != Layout::Whole;
        f.checksums = layouts[i] == Layout::Sectored;
        f.encrypt = i == 3;
        files.push_back(f);
    }
    return files;
}

// Seeds by byte 0: version 0..5; HET and BET (from version 3), an extended
// block table (from version 1), a compressed hash table, MD5 chunks of 512
// (from version 3).
std::vector<uint8_t> Seed(uint8_t choice) {
    static std::map<uint8_t, std::vector<uint8_t>> made;
    const uint8_t key = choice & 0x7F;
    auto it = made.find(key);
    if (it != made.end()) {
        return it->second;
    }
    ArchiveSpec spec;
    spec.version = static_cast<uint16_t>(key % 6);
    spec.hetBet = spec.version >= 3 && (key & 0x08);
    spec.extendedTable = spec.version >= 1 && (key & 0x10);
    spec.compressHashTable = (key & 0x20) != 0;
    spec.md5ChunkSize = spec.version >= 3 && (key & 0x40) ? 512 : 0;
    spec.userData = true;
    spec.headerAt = kHeaderAt;
    spec.userDataBytes = Content(100, 5);
    return made.emplace(key, BuildArchive(spec, SeedFiles()).bytes).first->second;
}

void Edit(uint8_t* header, const uint8_t* edit) {
    const Field& f = kFields[edit[0] % (sizeof kFields / sizeof kFields[0])];
    const uint16_t operand = static_cast<uint16_t>(edit[2] | edit[3] << 8);
    uint8_t* at = header + f.offset;
    uint64_t value = f.width == 2 ? Le::Get16(at) : f.width == 4 ? Le::Get32(at) : Le::Get64(at);
    switch (edit[1] % 6) {
    case 0:
        value += operand % 256;  // a few bytes late
        break;
    case 1:
        value -= operand % 256;  // a few bytes early
        break;
    case 2:
        value += static_cast<uint64_t>(operand) << 16;
        break;
    case 3:
        value ^= static_cast<uint64_t>(operand) << (8 * (edit[1] / 6 % 4));
        break;
    case 4:
        value = operand;
        break;
    default:
        value = 0;
        break;
    }
    if (f.width == 2) {
        Le::Put16(at, static_cast<uint16_t>(value));
    } else if (f.width == 4) {
        Le::Put32(at, static_cast<uint32_t>(value));
    } else {
        Le::Put64(at, value);
    }
}

[[noreturn]] void Broken(const std::string& what, const std::string& steps) {
    std::fprintf(stderr, "archive header: %s\n%s", what.c_str(), steps.c_str());
    std::abort();
}


void Save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::remove((path + Valdrex::Vellio::kWriteCacheBackupSuffix).c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        std::abort();
    }
}

std::vector<uint8_t> Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The file's bytes when it loads.
bool LoadFile(HVARCHIVE archive, const std::string& name, std::vector<uint8_t>* out) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (!VFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0)) {
        return false;
    }
    out->assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    VFileUnloadFile(buffer);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        VFileSetRepairDisabled(true);
        return FuzzSupport::MakeArchivePath("hcy-fuzz-header", "header.vlq");
    }();
    if (size < 2 || size > 2 + 4 * 8) {
        return 0;
    }
    std::vector<uint8_t> bytes = Seed(data[0]);
    uint8_t* header = bytes.data() + kHeaderAt;
    const uint16_t version = Le::Get16(header + 12);
    std::string steps = "seed " + std::to_string(data[0] & 0x7F) + " (version " + std::to_string(version) + ")\n";
    for (std::size_t at = 2; at + 4 <= size; at += 4) {
        Edit(header, data + at);
        steps += "  edit field " + std::to_string(data[at] % (sizeof kFields / sizeof kFields[0])) + ", operation " +
                 std::to_string(data[at + 1] % 6) + "\n";
    }
    const uint8_t how = data[1];
    if (version >= 3) {
        if (how & 0x04) {
            std::memset(header + 112, 0, 80);  // no table MD5s
        }
        if (!(how & 0x08)) {
            Valdrex::Vellio::StoreHeaderMD5(header);  // sealed again, as a tool that wrote it would
        }
    }
    Save(path, bytes);

    // What a read-only open finds.
    const uint32_t readFlags = kLoad | ((how & 0x01) ? kExtended : 0u);
    const std::vector<FileSpec> seedFiles = SeedFiles();
    std::vector<std::string> before;
    HVARCHIVE reader = 0;
    if (VFileOpenArchive(path.c_str(), 0, readFlags, &reader)) {
        for (const FileSpec& f : seedFiles) {
            std::vector<uint8_t> got;
            if (LoadFile(reader, f.name, &got) && got == f.data) {
                before.push_back(f.name);
            }
        }
        VFileCloseArchive(reader);
    }
    steps += "  a read-only open reads " + std::to_string(before.size()) + " files\n";

    const uint32_t writeFlags = kWrite | kLoad | ((how & 0x02) ? kExtended : 0u);
    HVARCHIVE writer = 0;
    if (!VFileOpenArchive(path.c_str(), 0, writeFlags, &writer)) {
        if (Load(path) != bytes) {
            Broken("a refused open for writing changed the file", steps);
        }
        return 0;
    }
    const std::vector<uint8_t> added = Content(kNewFileBytes, how);
    HVFILE file = nullptr;
    bool made = VFileCreateFile(writer, kNewName, kNewFileBytes, (how & 0x10) ? 0x200u : 0u, &file);
    if (made) {
        made = VFileWriteFile(file, added.data(), kNewFileBytes);
        made = VFileCloseFile(file) && made;
    }
    const bool closed = VFileCloseArchive(writer);
    steps += std::string("  the new file was ") + (made ? "written" : "refused") + ", the close answered " +
             (closed ? "true" : "false") + "\n";
    if (!closed) {
        return 0;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) > bytes.size() + 2 * kNewFileBytes + (1u << 20)) {
        Broken("the close answered true and the file grew from " + std::to_string(bytes.size()) + " to " +
                   std::to_string(st.st_size) + " bytes",
               steps);
    }
    for (const uint32_t flags : {kLoad, kLoad | kExtended}) {
        HVARCHIVE after = 0;
        if (!VFileOpenArchive(path.c_str(), 0, flags, &after)) {
            Broken("the close answered true and the archive does not open with " + std::to_string(flags), steps);
        }
        // Every file that read before reads the same; none reads as other bytes.
        for (const FileSpec& f : seedFiles) {
            std::vector<uint8_t> got;
            const bool loads = LoadFile(after, f.name, &got);
            if (loads && got != f.data) {
                Broken("the close answered true and " + f.name + " reads as other bytes", steps);
            }
            if (!loads && std::find(before.begin(), before.end(), f.name) != before.end()) {
                Broken("the close answered true and " + f.name + ", which read before, is lost", steps);
            }
        }
        std::vector<uint8_t> got;
        if (made && (!LoadFile(after, kNewName, &got) || got != added)) {
            Broken("the close answered true and the new file does not read back", steps);
        }
        VFileCloseArchive(after);
    }
    return 0;
}
