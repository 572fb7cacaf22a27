/*
 * Writes archives through the library's create and write calls, reads them back, and compares
 * contents, file times, encryption flags, listed names and raw header fields. WriteArchive stores
 * the table from FileCases and CheckArchive walks the same table again; both rebuild the data with
 * Content and a seed counted up per file, so nothing but the path passes between them. The writer
 * closes the archive before the checker opens it. Further tests cover an archive to which no file
 * is added, codec lists that are refused or accepted, and where the header lands behind user data.
 */
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/enum/enumerator.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/table/le_bytes.h"
#include "archive/write/file_create.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

constexpr uint32_t kSector = 4096;

// The same arguments give the same bytes, so writer and checker can each build the data. Plain
// content repeats a 20-character text and adds 1 to the byte at each multiple of 97, so byte 0 is
// 's' and not 'r'; the pattern starts over after 20 * 97 = 1940 bytes. The seed matters only for
// noise, which keeps the low 8 bits of each random number.
std::vector<uint8_t> Content(std::size_t n, uint32_t seed, bool noise) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = noise ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("round trip of files "[i % 20] + (i % 97 == 0));
    }
    return out;
}

struct FileCase {
    std::string name;
    std::size_t size;
    // Passed unchanged to VFileCreateFile; the codecs below are set on the archive just before
    // that call.
    uint32_t flags;
    std::vector<uint16_t> codecs;
    bool noise;
};

// The order counts: a file's place in this list gives its seed, and with it the noise and file
// time expected on reading. Sizes sit around the 4096-byte sector: 0, 1, exactly one sector, and
// 4097, which leaves one byte over. The larger single-unit case has 3 * 4096 + 7 = 12295 bytes, so
// the unit is longer than a sector.
std::vector<FileCase> FileCases() {
    const uint32_t z = BLOCK_FLAG_COMPRESS;
    return {
        {"empty.bin", 0, 0, {2}, false},
        {"empty-compressed.bin", 0, z, {2}, false},
        {"one.bin", 1, 0, {2}, false},
        {"one-compressed.bin", 1, z, {2}, false},
        {"dir\\sector.bin", kSector, z, {2}, false},
        {"dir\\over.bin", kSector + 1, z, {2}, false},
        {"dir/sub/whole.bin", 30000, 0, {2}, false},
        {"unit.bin", 3000, z | BLOCK_FLAG_SINGLE_UNIT, {2}, false},
        {"large-unit.bin", 3 * kSector + 7, z | BLOCK_FLAG_SINGLE_UNIT, {2}, false},
        {"bzip2.txt", 50000, z, {0x10}, false},
        {"lzma.txt", 50000, z, {0x12}, false},
        {"sparse.txt", 20000, z, {0x20}, false},
        {"sparse-zlib.txt", 20000, z, {0x22}, false},
        {"sparse-bzip2.txt", 20000, z, {0x30}, false},
        {"noise.bin", 3 * kSector + 5, z, {2}, true},
        {"secret.bin", 20000, z | BLOCK_FLAG_ENCRYPTED, {2}, false},
        {"secret-adjusted.bin", 20000, z | BLOCK_FLAG_ENCRYPTED | BLOCK_FLAG_KEY_ADJUSTED, {2}, true},
    };
}

// Works on its own copy of the name and gives the spelling with backslashes only, as in
// dir\sub\whole.bin for dir/sub/whole.bin.
std::string Stored(std::string name) {
    for (char& c : name) {
        if (c == '/') {
            c = '\\';
        }
    }
    return name;
}

class RoundTrip : public ::testing::Test {
protected:
    // `version` other than 0 rewrites the header's version before files come
    // (creation itself makes versions 1 and 3).
    void WriteArchive(const std::string& path, int32_t userData, const CreateParams& params, int version = -1) {
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, userData, &archive, &params));
        // The default of -1 keeps the header as created. Version 0 gets a header size of 32 and
        // other versions 68; the version is a 16-bit field at offset 12, the size a 32-bit field
        // at offset 4.
        if (version >= 0) {
            VellioArchive* a = GetArchivePtr(archive, false);
            const uint32_t headerSize = version == 0 ? 32 : 68;
            Le::Put16(a->header + 12, static_cast<uint16_t>(version));
            Le::Put32(a->header + 4, headerSize);
            // Files are added from this position, so it has to lie behind the resized header
            // before the first one is created. Taking the larger value means it is never moved
            // back.
            a->appendPosition = std::max<uint64_t>(a->appendPosition, headerSize);
        }
        uint32_t seed = 0;
        for (const FileCase& c : FileCases()) {
            SCOPED_TRACE(c.name);
            // The list belongs to the archive and not to a file, so it is set again for each case;
            // otherwise a file would inherit the codecs of the case before it.
            VFileSetArchiveCompression(archive, static_cast<uint32_t>(c.codecs.size()), c.codecs.data());
            HVFILE file = nullptr;
            ASSERT_TRUE(VFileCreateFile(archive, c.name.c_str(), static_cast<uint32_t>(c.size), c.flags, &file));
            const std::vector<uint8_t> data = Content(c.size, ++seed, c.noise);
            // Pieces of 7000 bytes do not line up with the 4096-byte sectors: the first write ends
            // inside the second sector. A file of 30000 bytes takes four full writes and one of
            // 2000, and an empty file gets no write call at all.
            for (std::size_t at = 0; at < data.size(); at += 7000) {
                const std::size_t n = std::min<std::size_t>(7000, data.size() - at);
                ASSERT_TRUE(VFileWriteFile(file, data.data() + at, static_cast<uint32_t>(n)));
            }
            // The seed runs from 1 to 17 here, so each file has its own time and a mix-up between
            // entries would show.
            ASSERT_TRUE(VFileSetFileTime(file, 0x01D0000000000000ull + seed));
            VFileCloseFile(file);
        }
        ASSERT_TRUE(VFileCloseArchive(archive));
    }

    void CheckArchive(const std::string& path, uint32_t openFlags) {
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, openFlags, &archive)) << VFileGetLastError();
        // Has to start and advance exactly as in WriteArchive, since both the expected bytes and
        // the expected file time come from it.
        uint32_t seed = 0;
        std::set<std::string> expected;
        for (const FileCase& c : FileCases()) {
            SCOPED_TRACE(c.name);
            expected.insert(Stored(c.name));
            const std::vector<uint8_t> data = Content(c.size, ++seed, c.noise);
            void* buffer = nullptr;
            uint32_t size = 0;
            ASSERT_TRUE(VFileLoadFile(archive, c.name.c_str(), &buffer, &size, 0, 0));
            EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), data);
            VFileUnloadFile(buffer);
            HVFILE file = nullptr;
            ASSERT_EQ(VFileOpenFile(archive, c.name.c_str(), 0, &file), 1);
            EXPECT_EQ(file->file->entry.fileTime, 0x01D0000000000000ull + seed);
            // Only the encryption bits are compared; the test makes no demand on how the other
            // flags come back.
            EXPECT_EQ(file->file->entry.flags & BLOCK_FLAG_ENCRYPTION_MASK, c.flags & BLOCK_FLAG_ENCRYPTION_MASK);
            VFileCloseFile(file);
        }
        Enumerator* e = nullptr;
        ASSERT_TRUE(VFileOpenArchiveEnumerator(archive, "", 7, &e));
        std::set<std::string> listed;
        char name[1024];
        while (VFileEnumeratorNext(e, name, sizeof name) > 0) {
            listed.insert(name);
        }
        VFileCloseArchiveEnumerator(e);
        // Checks one direction only: each written name must be listed, with either separator,
        // while extra listed names are accepted.
        for (const std::string& n : expected) {
            std::string slashed = n;
            for (char& ch : slashed) {
                ch = ch == '\\' ? '/' : ch;
            }
            EXPECT_TRUE(listed.count(n) != 0 || listed.count(slashed) != 0) << n;
        }
        EXPECT_TRUE(VFileCloseArchive(archive));
    }

    // Google Test builds a new fixture for each test, so no test sees another one's archives.
    Testing::TempDir m_dir{"vlq-round-trip"};
};

TEST_F(RoundTrip, EveryVersionLayoutAndCodecReadsBack) {
    struct Config {
        const char* label;
        uint8_t wantV3;
        int32_t chunk;
        uint8_t compressTables;
        int32_t userData;
        uint16_t expectVersion;
        // A value of 0 or more has WriteArchive rewrite the header; -1 leaves the version that
        // creation chose.
        int forceVersion = -1;
    };
    // Version 3 is reached in two ways, by wantV3 or by a chunk size with wantV3 left at 0. A
    // forced version 2 is expected to be reported as 1.
    const std::vector<Config> configs = {
        {"version 0", 0, 0, 0, 0, 0, 0},
        {"version 1", 0, 0, 0, 0, 1},
        {"version 2 (read as 1)", 0, 0, 0, 0, 1, 2},
        {"version 1, compressed tables", 0, 0, 1, 0, 1},
        {"version 1, user data", 0, 0, 0, 100, 1},
        {"version 3", 1, 0, 0, 0, 3},
        {"version 3, MD5 chunks", 0, 4096, 0, 0, 3},
        {"version 3, chunks, user data, compressed tables", 0, 4096, 1, 5000, 3},
    };
    for (const Config& c : configs) {
        SCOPED_TRACE(c.label);
        // The index comes from the element's address, so c has to stay a reference into configs; a
        // copy would give a meaningless number.
        const std::string path = m_dir.path() + "/" + std::to_string(&c - configs.data()) + ".vlq";
        CreateParams params;
        params.sectorSize = kSector;
        params.wantV3 = c.wantV3;
        params.chunkSize = c.chunk;
        params.compressTables = c.compressTables;
        WriteArchive(path, c.userData, params, c.forceVersion);
        // A failed ASSERT leaves only the helper it is in, so the test has to ask before it goes
        // on with an archive that was not finished.
        if (HasFatalFailure()) {
            return;
        }
        // The second value keeps bit 0x800 and adds four more, so each archive is read in full
        // under two sets of open flags.
        for (const uint32_t flags : {0x800u, 0xDC0u}) {
            SCOPED_TRACE(flags);
            CheckArchive(path, flags);
        }
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
        EXPECT_EQ(VFileGetArchiveFormatVersion(archive), c.expectVersion);
        EXPECT_EQ(VFileGetArchiveChunkSize(archive), static_cast<uint32_t>(c.chunk));
        uint64_t headerOffset = 0;
        ASSERT_TRUE(VFileGetArchiveHeaderOffset(archive, &headerOffset));
        EXPECT_EQ(headerOffset, c.userData == 0 ? 0u : (c.userData == 100 ? 512u : 5120u));
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Keeps the reads below in bounds: the last one takes 8 bytes at offset 60 and so ends at
        // 68.
        ASSERT_GE(bytes.size(), headerOffset + 208);
        if (c.expectVersion == 3) {
            EXPECT_NE(Le::Get64(bytes.data() + headerOffset + 52), 0u) << "BET written";
            EXPECT_NE(Le::Get64(bytes.data() + headerOffset + 60), 0u) << "HET written";
        }
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
}

// With null parameters and no file added, the archive must still hold exactly one block.
TEST_F(RoundTrip, AnEmptyArchiveHasAListfileAndSmallTables) {
    const std::string path = m_dir.path() + "/empty.vlq";
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    ASSERT_TRUE(VFileCloseArchive(archive));
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(Le::Get32(bytes.data() + 4), 44u);  // version 1 header
    EXPECT_EQ(Le::Get16(bytes.data() + 12), 1u);
    EXPECT_EQ(Le::Get32(bytes.data() + 24), 4u);  // 4 hash entries
    EXPECT_EQ(Le::Get32(bytes.data() + 28), 1u);  // one block: the listfile
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
    HVFILE file = nullptr;
    EXPECT_EQ(VFileOpenFile(archive, "(listfile)", 0, &file), 1);
    VFileCloseFile(file);
    EXPECT_EQ(VFileOpenFile(archive, "(attributes)", 0, &file), 0);
    EXPECT_TRUE(VFileCloseArchive(archive));
}

// A list the compressor would refuse is refused when it is set, so a new
// archive (which has no backup to fall back on) still closes and reopens.
TEST_F(RoundTrip, ACodecListTheCompressorRefusesIsRefusedWhenSet) {
    // One bad code is enough to refuse a list, wherever it stands: 0x02 and 0x12 are accepted
    // elsewhere in this test, yet the pairs fail because of 0x0101 at the end and 0x1207 at the
    // front.
    const std::vector<std::vector<uint16_t>> refused = {{0}, {0x40}, {0x02, 0x0101}, {0x1207, 0x12}};
    for (const std::vector<uint16_t>& list : refused) {
        SCOPED_TRACE(list[0] * 0x10000 + list.back());
        const std::string path = m_dir.path() + "/refused" + std::to_string(&list - refused.data()) + ".vlq";
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
        // Clears the error first, so that the code read below must come from the refused call.
        VFileSetLastError(0);
        EXPECT_FALSE(VFileSetArchiveCompression(archive, static_cast<uint32_t>(list.size()), list.data()));
        EXPECT_EQ(VFileGetLastError(), VFILE_ERROR_INVALID_PARAMETER);
        // The refusal must leave the list from creation in place, which the file written next is
        // then packed with.
        EXPECT_EQ(GetArchivePtr(archive, false)->compression, std::vector<uint16_t>{2});
        const std::vector<uint8_t> data = Content(3 * kSector, 9, false);
        HVFILE file = nullptr;
        ASSERT_TRUE(VFileCreateFile(archive, "packed.txt", static_cast<uint32_t>(data.size()), BLOCK_FLAG_COMPRESS, &file));
        EXPECT_TRUE(VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size())));
        VFileCloseFile(file);
        EXPECT_TRUE(VFileCloseArchive(archive));
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
        void* buffer = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(VFileLoadFile(archive, "packed.txt", &buffer, &size, 0, 0));
        EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), data);
        VFileUnloadFile(buffer);
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileCreateArchive((m_dir.path() + "/taken.vlq").c_str(), 0, 0, &archive, nullptr));
    // Codes that are accepted must be kept in the given order and with their full 16 bits.
    const uint16_t known[] = {0x0102, 0x12, 0x30};
    EXPECT_TRUE(VFileSetArchiveCompression(archive, 3, known));
    EXPECT_EQ(GetArchivePtr(archive, false)->compression, (std::vector<uint16_t>{0x0102, 0x12, 0x30}));
    EXPECT_TRUE(VFileCloseArchive(archive));
}

TEST_F(RoundTrip, UserDataPlacesTheHeader) {
    struct Case {
        int32_t userData;
        int32_t chunk;
        bool ok;
        uint32_t headerAt;
        uint32_t sizeField;
    };
    // The header lands on a multiple of 512 behind the user data: 100 gives 512, 1000 gives 1024,
    // 5000 gives 5120. The size field repeats the request except for 5000, which is longer than
    // one 4096-byte chunk and is recorded as 5032.
    const std::vector<Case> cases = {
        {100, 0, true, 512, 100},
        {100, 256, false, 0, 0},
        {1000, 4096, true, 1024, 1000},
        {5000, 4096, true, 5120, 5032},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userData * 10000 + c.chunk);
        const std::string path = m_dir.path() + "/user" + std::to_string(&c - cases.data()) + ".vlq";
        CreateParams params;
        params.chunkSize = c.chunk;
        HVARCHIVE archive = 0;
        ASSERT_EQ(VFileCreateArchive(path.c_str(), 0, c.userData, &archive, &params), c.ok);
        // A refused creation leaves no handle to close, hence the early continue.
        if (!c.ok) {
            EXPECT_EQ(VFileGetLastError(), VFILE_ERROR_INVALID_PARAMETERS);
            EXPECT_FALSE(std::ifstream(path).good());  // the file is gone again
            continue;
        }
        ASSERT_TRUE(VFileCloseArchive(archive));
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(bytes.size(), c.headerAt + 4u);
        EXPECT_EQ(Le::Get32(bytes.data() + 4), c.sizeField);
        EXPECT_EQ(Le::Get32(bytes.data() + 8), c.headerAt);
        EXPECT_EQ(Le::Get32(bytes.data() + c.headerAt), 0x1A514C56u);
    }
}

}  // namespace
