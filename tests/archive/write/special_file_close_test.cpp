// An archive close answers true only when everything it wrote reached the
// disk: with a real file size limit (RLIMIT_FSIZE, SIGXFSZ ignored) placed
// inside each special file and table that the close writes (also below the
// file's size: the close may write there), a close that answers true leaves every
// file with its name, its bytes and its attributes (CRC32, MD5, time), and
// one that answers false leaves the archive as it was before the session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/enum/enumerator.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "archive/open/archive_header.h"
#include "archive/open/archive_open.h"
#include "archive/write/file_create.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace Valdrex::Vellio;

constexpr uint32_t kOpenWrite = 0x810;
constexpr uint32_t kOpenRead = 0x800;

Bytes Pattern(std::size_t n, uint32_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9) + (i % 13 == 0 ? i : 0));
    return out;
}

uint64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// What a reader learns of a file: its bytes and the attributes kept for it.
struct Seen {
    Bytes data;
    uint32_t crc32 = 0;
    uint64_t fileTime = 0;
    std::string md5;
    bool operator==(const Seen& o) const {
        return data == o.data && crc32 == o.crc32 && fileTime == o.fileTime && md5 == o.md5;
    }
};

struct FileCase {
    std::string name;
    std::size_t size;
    uint32_t flags;
};

class SpecialFileClose : public ::testing::Test {
protected:
    void SetUp() override { ResetArchiveSettingsForTesting(); }
    void TearDown() override { ResetArchiveSettingsForTesting(); }

    static bool Add(HVARCHIVE archive, const FileCase& c, uint32_t seed) {
        HVFILE file = nullptr;
        if (!VFileCreateFile(archive, c.name.c_str(), static_cast<uint32_t>(c.size), c.flags, &file)) return false;
        const Bytes data = Pattern(c.size, seed);
        bool ok = VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()));
        ok = VFileSetFileTime(file, 0x01D5000000000000ull + seed) && ok;
        VFileCloseFile(file);
        return ok;
    }

    // Every file with its attributes, and the names the listfile walks;
    // empty when the archive does not open.
    static std::map<std::string, Seen> Read(const std::string& path, const std::vector<std::string>& names,
                                            std::set<std::string>* listed) {
        std::map<std::string, Seen> out;
        HVARCHIVE archive = 0;
        if (!VFileOpenArchive(path.c_str(), 0, kOpenRead, &archive)) return out;
        for (const std::string& name : names) {
            HVFILE file = nullptr;
            if (VFileOpenFile(archive, name.c_str(), 0, &file) == 0) continue;
            Seen seen;
            seen.crc32 = file->file->entry.crc32;
            seen.fileTime = file->file->entry.fileTime;
            seen.md5.assign(reinterpret_cast<const char*>(file->file->entry.md5), 16);
            VFileCloseFile(file);
            void* buffer = nullptr;
            uint32_t size = 0;
            if (VFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0)) {
                seen.data.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
                VFileUnloadFile(buffer);
            }
            out[name] = seen;
        }
        Enumerator* e = nullptr;
        if (listed != nullptr && VFileOpenArchiveEnumerator(archive, "", 7, &e)) {
            char name[1025];
            while (VFileEnumeratorNext(e, name, sizeof name) == ENUM_FILE) listed->insert(name);
            VFileCloseArchiveEnumerator(e);
        }
        VFileCloseArchive(archive);
        return out;
    }

    // File sizes at which the close runs out of room: at the start, the
    // middle and the end of each special file's data and of its chunk MD5s
    // behind it, and of each table, as the close without a limit laid
    // them out (every byte costs a child process, and these are where a
    // lost write hides).
    static std::set<uint64_t> Limits(const std::string& path, uint64_t finalSize) {
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // position, length
        HVARCHIVE archive = 0;
        if (!VFileOpenArchive(path.c_str(), 0, kOpenRead, &archive)) return {};
        VellioArchive* a = GetArchivePtr(archive, false);
        const uint64_t at = a->headerOffset;
        for (const char* special : {"(listfile)", "(attributes)"}) {
            HVFILE file = nullptr;
            if (VFileOpenFile(archive, special, 0, &file) == 0) continue;
            const BlockEntry& e = file->file->entry;
            ranges.emplace_back(at + e.position, e.storedSize);
            const uint64_t chunk = a->Md5ChunkSize();
            if (chunk != 0) ranges.emplace_back(at + e.position + e.storedSize, 16 * ((e.storedSize + chunk - 1) / chunk));
            VFileCloseFile(file);
        }
        for (const StoredRange& r : StoredTableRanges(ReadArchiveHeader(a->header))) {
            ranges.emplace_back(at + r.position, r.length);
        }
        VFileCloseArchive(archive);
        std::set<uint64_t> out = {finalSize - 1, finalSize};
        for (const auto& [position, length] : ranges) {
            for (const uint64_t p : {position, position + 1, position + length / 2, position + length - 1}) {
                if (length > 0 && p < finalSize) out.insert(p);
            }
        }
        return out;
    }

    Testing::TempDir m_dir{"vlq-special-close"};
};

TEST_F(SpecialFileClose, ACloseThatAnswersTrueLostNothingAtAnyLimit) {
    // Many files make "(attributes)" longer than the compressed tables
    // behind it, so the room a failed close gives back can take them.
    struct Layout {
        const char* label;
        uint8_t v3;
        int32_t chunk;
        uint8_t compressTables;
        int files;
    };
    const FileCase added{"dir\\new.bin", 5000, BLOCK_FLAG_COMPRESS};
    for (const Layout layout : {Layout{"version 1, compressed tables, 40 files", 0, 0, 1, 40},
                                Layout{"version 3, MD5 chunks of 512", 1, 512, 0, 4}}) {
        std::vector<FileCase> before;
        for (int i = 0; i < layout.files; ++i) {
            before.push_back({"f" + std::to_string(i) + (i % 3 == 0 ? ".txt" : ".bin"),
                              static_cast<std::size_t>(300 + 97 * i), i % 4 == 3 ? 0u : uint32_t{BLOCK_FLAG_COMPRESS}});
        }
        std::vector<std::string> names;
        for (const FileCase& c : before) names.push_back(c.name);
        names.push_back(added.name);
        SCOPED_TRACE(layout.label);
        const std::string original = m_dir.At("original.vlq");
        const std::string path = m_dir.At("close.vlq");
        std::remove(original.c_str());
        {
            CreateParams params;
            params.sectorSize = 4096;
            params.wantV3 = layout.v3;
            params.chunkSize = layout.chunk;
            params.compressTables = layout.compressTables;
            HVARCHIVE archive = 0;
            ASSERT_TRUE(VFileCreateArchive(original.c_str(), 0, 0, &archive, &params));
            ASSERT_TRUE(VFileSetChecksumFlags(archive, 5));
            uint32_t seed = 0;
            for (const FileCase& c : before) ASSERT_TRUE(Add(archive, c, ++seed)) << c.name;
            ASSERT_TRUE(VFileCloseArchive(archive));
        }
        const std::string originalBytes = Testing::TempDir::Read(original);
        const std::map<std::string, Seen> old = Read(original, names, nullptr);
        ASSERT_EQ(old.size(), before.size());
        for (const auto& [name, seen] : old) {
            ASSERT_NE(seen.crc32, 0u) << name << " has no CRC32 to lose";
            ASSERT_NE(seen.fileTime, 0u) << name;
        }

        // The session, in a child: the new file is written, then the close
        // runs with the archive file limited to `limit` bytes (all ones: no
        // limit); the child answers the close's result.
        auto session = [&](uint64_t limit) -> int {
            m_dir.Write("close.vlq", originalBytes);
            std::remove((path + ".writeCacheBackup").c_str());
            const pid_t child = ::fork();
            if (child == 0) {
                HVARCHIVE archive = 0;
                if (!VFileOpenArchive(path.c_str(), 0, kOpenWrite, &archive)) ::_exit(3);
                if (!VFileSetChecksumFlags(archive, 5) || !Add(archive, added, 9)) ::_exit(4);
                if (limit != ~0ull) {
                    ::signal(SIGXFSZ, SIG_IGN);
                    const rlimit fsize{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
                    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(5);
                }
                ::_exit(VFileCloseArchive(archive) ? 0 : 1);
            }
            int status = 0;
            if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
            return WEXITSTATUS(status);
        };
        ASSERT_EQ(session(~0ull), 0) << "the session without a limit";
        std::set<std::string> listedAll;
        const std::map<std::string, Seen> all = Read(path, names, &listedAll);
        ASSERT_EQ(all.size(), before.size() + 1);
        const std::set<uint64_t> limits = Limits(path, SizeOf(path));
        int trueCloses = 0, refused = 0;
        for (const uint64_t limit : limits) {
            SCOPED_TRACE("the archive file limited to " + std::to_string(limit) + " bytes");
            const int result = session(limit);
            ASSERT_TRUE(result == 0 || result == 1) << "child ended with " << result;
            std::set<std::string> listed;
            const std::map<std::string, Seen> seen = Read(path, names, &listed);
            if (result == 0) {
                ++trueCloses;
                EXPECT_TRUE(seen == all) << "the close answered true";
                EXPECT_EQ(listed, listedAll) << "the close answered true";
            } else {
                ++refused;
                EXPECT_TRUE(seen == old) << "a refused close rolls back";
            }
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_GT(refused, 0);
        EXPECT_GT(trueCloses, 0);
    }
}

}  // namespace
