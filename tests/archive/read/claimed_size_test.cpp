// Archives whose entries or header claim sizes their stored bytes cannot
// produce: reading them fails, and the memory spent on the way stays in
// proportion to the read and to what is really there. Each case runs in a
// forked child whose peak resident memory is measured (ASan's shadow adds
// to it, hence the generous margin against the gigabytes a claim asks).
#include "tests/archive/open/archive_fixture.h"

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/compress/vcomp.h"
#include "archive/table/le_bytes.h"
#include "core/error/error.h"

#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace ArchiveTest {
namespace {

constexpr int64_t kMargin = 100ll << 20;

int64_t StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::stoll(line.substr(n + 1));
        }
    }
    return -1;
}

struct ChildRun {
    bool ran = false;     // the child reported back
    bool result = false;  // what `work` answered
    int64_t growth = 0;   // peak resident bytes above the child's start
};

// Runs `work` in a forked child and measures how far its peak resident
// memory rose above where it started.
ChildRun InChild(const std::function<bool()>& work) {
    int fds[2];
    ChildRun run;
    if (::pipe(fds) != 0) {
        return run;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        {
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";  // the peak starts again from here
        }
        const int64_t base = StatusKb("VmRSS");
        const bool result = work();
        const int64_t peak = StatusKb("VmHWM");
        const long long report[2] = {result ? 1 : 0, (peak - base) * 1024};
        const bool sent = ::write(fds[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    long long report[2] = {0, 0};
    const bool got = child > 0 && ::read(fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::close(fds[0]);
    int status = 0;
    if (child > 0) {
        ::waitpid(child, &status, 0);
    }
    run.ran = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.result = report[0] != 0;
    run.growth = report[1];
    return run;
}

std::vector<uint8_t> Zlib(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(compressBound(data.size()) + 1);
    uLongf n = out.size() - 1;
    compress2(out.data() + 1, &n, data.data(), data.size(), 9);
    out[0] = 0x02;
    out.resize(n + 1);
    return out;
}

// A version 1 archive with one file "big.bin" stored as `stored` and
// described by `flags`, whose entry claims `claimedSize` (and, when not 0,
// `claimedStored` bytes stored).
std::vector<uint8_t> ClaimingArchive(const std::vector<uint8_t>& stored, uint32_t flags, uint32_t claimedSize,
                                     uint32_t claimedStored = 0) {
    FileSpec f;
    f.name = "big.bin";
    f.data = stored;
    f.layout = Layout::Whole;
    ArchiveSpec spec;
    spec.listfile = false;
    BuiltArchive built = BuildArchive(spec, {f});
    built.files[0].flags = flags;
    built.files[0].fileSize = claimedSize;
    if (claimedStored != 0) built.files[0].storedSize = claimedStored;
    const std::vector<uint8_t> table = BlockTableBytes(built.files, true);
    std::copy(table.begin(), table.end(), built.bytes.begin() + static_cast<std::ptrdiff_t>(built.blockTablePosition));
    return built.bytes;
}

// LZMA behind its mask byte, its header naming a 2 GiB dictionary.
std::vector<uint8_t> LzmaWithHugeDictionary(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(data.size() + 1);
    uint32_t length = static_cast<uint32_t>(out.size());
    bool checksum = false;
    const System_VComp::CodecChoice lzma{System_VComp::CODEC_LZMA, 0};
    System_VComp::Compress(out.data(), &length, &checksum, data.data(), static_cast<uint32_t>(data.size()), 1, &lzma);
    out.resize(length);
    Valdrex::Vellio::Le::Put32(out.data() + 3, 0x80000000u);
    return out;
}

constexpr uint32_t kExists = 0x80000000u;
constexpr uint32_t kSingleUnit = 0x01000000u;
constexpr uint32_t kCompressed = 0x200u;
constexpr uint32_t kTwoGiB = 0x80000000u;

class ClaimedSize : public ArchiveFixture {
protected:
    bool ReadSome(HVARCHIVE archive, uint32_t length) {
        HVFILE file = nullptr;
        if (VFileOpenFile(archive, "big.bin", 0, &file) != 1) {
            return false;
        }
        std::vector<uint8_t> buffer(length);
        uint32_t count = 0;
        const bool ok = VFileReadFile(file, buffer.data(), length, &count) && count == length;
        VFileCloseFile(file);
        return ok;
    }
    bool LoadWhole(HVARCHIVE archive) {
        void* buffer = nullptr;
        uint64_t size = 0;
        const bool ok = VFileLoadFile64(archive, "big.bin", &buffer, &size, 0, 0);
        VFileUnloadFile(buffer);
        return ok;
    }
};

TEST_F(ClaimedSize, ASingleUnitClaimingGigabytesFailsWithinTheMemoryItsDataNeeds) {
    const std::vector<uint8_t> fourK(4096, 'x');
    const std::vector<uint8_t> sparseShort = {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x7F, 0x83, 1, 2, 3, 4, 0x7F};
    const struct {
        const char* name;
        std::vector<uint8_t> stored;
        uint32_t claim;
    } cases[] = {
        {"zlib of 4 KiB claiming 2 GiB", Zlib(fourK), kTwoGiB},
        {"sparse stream of 13 bytes declaring and claiming 4 GiB", sparseShort, 0xFFFFFFFFu},
        {"LZMA of 4 KiB with a 2 GiB dictionary claiming 2 GiB", LzmaWithHugeDictionary(fourK), kTwoGiB},
    };
    for (const auto& c : cases) {
        const std::string path = Save(ClaimingArchive(c.stored, kExists | kSingleUnit | kCompressed, c.claim));
        const HVARCHIVE archive = Open(path);
        ASSERT_NE(archive, 0u) << c.name;
        for (bool whole : {false, true}) {
            const ChildRun run = InChild([&] { return whole ? LoadWhole(archive) : ReadSome(archive, 4096); });
            ASSERT_TRUE(run.ran) << c.name;
            EXPECT_FALSE(run.result) << c.name << (whole ? ": load" : ": 4 KiB read") << " of bytes that are not there";
            EXPECT_LT(run.growth, kMargin) << c.name << (whole ? ": load" : ": 4 KiB read");
        }
    }
}

// An old header may give the archive's size as 0, which bounds nothing:
// the stored bytes must then lie inside the file that holds the archive.
TEST_F(ClaimedSize, AnArchiveOfUnknownSizeStillBoundsTheStoredBytesByItsFile) {
    // The entry claims 2 GiB, stored as well; the header no size at all.
    std::vector<uint8_t> bytes = ClaimingArchive(Zlib(std::vector<uint8_t>(4096, 'x')),
                                                 kExists | kSingleUnit | kCompressed, kTwoGiB, kTwoGiB);
    Valdrex::Vellio::Le::Put32(bytes.data() + 8, 0);
    const HVARCHIVE archive = Open(Save(bytes));
    ASSERT_NE(archive, 0u);
    for (bool whole : {false, true}) {
        const ChildRun run = InChild([&] { return whole ? LoadWhole(archive) : ReadSome(archive, 4096); });
        ASSERT_TRUE(run.ran);
        EXPECT_FALSE(run.result) << (whole ? "load" : "4 KiB read") << " of stored bytes past the file's end";
        EXPECT_LT(run.growth, kMargin) << (whole ? "load" : "4 KiB read");
    }
}

TEST_F(ClaimedSize, ASingleUnitThatIsReallyThereStillReadsWhole) {
    std::vector<uint8_t> data(300000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    }
    const std::string path =
        Save(ClaimingArchive(Zlib(data), kExists | kSingleUnit | kCompressed, static_cast<uint32_t>(data.size())));
    const HVARCHIVE archive = Open(path);
    ASSERT_NE(archive, 0u);
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(archive, "big.bin", 0, &file), 1);
    std::vector<uint8_t> part(1000);
    uint32_t count = 0;
    ASSERT_EQ(VFileSetFilePointer(file, 123456, 0), 123456);
    ASSERT_TRUE(VFileReadFile(file, part.data(), 1000, &count));
    EXPECT_EQ(part, std::vector<uint8_t>(data.begin() + 123456, data.begin() + 124456));
    VFileCloseFile(file);
    void* buffer = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(VFileLoadFile64(archive, "big.bin", &buffer, &size, 0, 0));
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), data);
    VFileUnloadFile(buffer);
}

TEST_F(ClaimedSize, SectorsAboveSixteenMebibytesAreRefusedWithAClearError) {
    for (uint16_t shift : {15, 16, 22}) {
        ArchiveSpec spec;
        spec.sectorShift = shift;
        const std::string path = Save(BuildArchive(spec, {File("a.txt", 300, Layout::Whole)}).bytes,
                                      "shift" + std::to_string(shift) + ".vlq");
        const HVARCHIVE archive = Open(path);
        if (shift == 15) {
            EXPECT_NE(archive, 0u) << "16 MiB sectors are allowed";
            continue;
        }
        EXPECT_EQ(archive, 0u) << shift;
        const Valdrex::ErrorChain* chain = Valdrex::ErrorState::Current().chain;
        ASSERT_NE(chain, nullptr);
        EXPECT_NE(chain->text.find("sector size"), std::string::npos) << chain->text;
    }
}

// The MD5 chunk size comes from the header: a huge one is refused when the
// header is read, and the largest allowed costs a small file no more than
// the file itself.
TEST_F(ClaimedSize, MD5ChunksAreBoundedByTheHeaderLimitAndByTheFile) {
    for (uint32_t chunk : {0x10000000u, 0xFFFFFFFFu}) {
        ArchiveSpec spec;
        spec.version = 3;
        spec.md5ChunkSize = 4096;
        BuiltArchive built = BuildArchive(spec, {File("small.txt", 100, Layout::Whole)});
        Valdrex::Vellio::Le::Put32(built.bytes.data() + 108, chunk);
        SealHeader(&built.bytes, 0);
        EXPECT_EQ(Open(Save(built.bytes, "chunk" + std::to_string(chunk) + ".vlq")), 0u) << chunk;
        const Valdrex::ErrorChain* chain = Valdrex::ErrorState::Current().chain;
        ASSERT_NE(chain, nullptr);
        EXPECT_NE(chain->text.find("MD5 chunk size"), std::string::npos) << chain->text;
    }
    ArchiveSpec spec;
    spec.version = 3;
    spec.md5ChunkSize = 16u << 20;
    const std::vector<FileSpec> files = {File("small.txt", 100, Layout::Whole)};
    const HVARCHIVE archive = Open(Save(BuildArchive(spec, files).bytes));
    ASSERT_NE(archive, 0u);
    const ChildRun run = InChild([&] {
        HVFILE file = nullptr;
        if (VFileOpenFile(archive, "small.txt", 0, &file) != 1) {
            return false;
        }
        uint8_t ten[10];
        uint32_t count = 0;
        const bool ok = VFileSetFilePointer(file, 40, 0) == 40 && VFileReadFile(file, ten, 10, &count) &&
                        count == 10 && std::memcmp(ten, files[0].data.data() + 40, 10) == 0;
        VFileCloseFile(file);
        return ok;
    });
    ASSERT_TRUE(run.ran);
    EXPECT_TRUE(run.result) << "the read is validated and right";
    EXPECT_LT(run.growth, 8ll << 20) << "a 16 MiB chunk buffer for a 100-byte file";
}

}  // namespace
}  // namespace ArchiveTest
