// The road of a streamed archive package end to end: an archive written by
// the archive writer and signed with the stand-in platform's package key is
// served as a package by content-server stand-ins, streamed chunk by chunk,
// opened through the archive library, authenticated with the verification
// key setting, and every file extracted and compared; the bridge answers
// which files are local. A package changed on the server fails.
#include "streaming/bridge/archive_file_locality.h"

#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/file_locality.h"
#include "archive/open/archive_open.h"
#include "archive/sign/archive_authenticate.h"
#include "archive/sign/archive_signer.h"
#include "archive/table/block_entry.h"
#include "archive/write/file_create.h"
#include "platform/settings.h"
#include "tests/streaming/streaming_road.h"
#include "tools/standins/package_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

namespace {

namespace S = Valdrex::Streaming;
namespace F = Valdrex::File;
namespace V = Valdrex::Vellio;
using Standins::ContentFault;
using Standins::ContentServer;

struct StoredFile {
    const char* name;
    size_t size;
    uint32_t flags;
};

// Sizes across chunk boundaries, stored whole and compressed.
const StoredFile kFiles[] = {
    {"readme.txt", 900, 0},
    {"data\\big.bin", 70000, 0},
    {"data\\packed.bin", 50000, V::BLOCK_FLAG_COMPRESS},
    {"data\\edge.bin", 16384, 0},
    {"tail.bin", 33333, V::BLOCK_FLAG_COMPRESS},
};

class StreamedArchive : public StreamingTest::RoadTest {
protected:
    // Packages are authenticated with the stand-in's public key.
    void SetUp() override {
        RoadTest::SetUp();
        const std::string key = Standins::StandinPackageVerificationKey();
        Platform::SetSettingOverride([key](const std::string& name) -> std::optional<std::string> {
            if (name == "PackageVerificationKey") return key;
            return std::nullopt;
        });
    }
    void TearDown() override {
        Platform::SetSettingOverride({});
        RoadTest::TearDown();
    }

    // Writes the archive with the writer, signs it with the stand-in's
    // package key and answers its bytes.
    std::string BuildArchive() {
        const std::string path = built.path() + "/built" + std::to_string(++builds) + ".vlq";
        V::CreateParams params;
        VFileInitCreateParams(&params);
        HVARCHIVE archive = 0;
        EXPECT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) << VFileGetLastError();
        uint32_t seed = 30;
        for (const StoredFile& f : kFiles) {
            // Half noise, half text, so that compression has work to do.
            std::string data = StreamingTest::RandomBytes(f.size, ++seed);
            for (size_t i = 0; i < data.size(); i += 2) data[i] = static_cast<char>('a' + i % 23);
            contents[f.name] = data;
            HVFILE file = nullptr;
            EXPECT_TRUE(VFileCreateFile(archive, f.name, static_cast<uint32_t>(f.size), f.flags, &file)) << f.name;
            if (!file) continue;
            EXPECT_TRUE(VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()))) << f.name;
            VFileCloseFile(file);
        }
        EXPECT_TRUE(VFileCloseArchive(archive));
        const uint64_t end = Testing::TempDir::Read(path).size();
        const Standins::PackageSigningKey& key = Standins::StandinPackageSigningKey();
        HVFILE file = V::OpenPlainFile(path.c_str(), F::OPEN_READ | F::OPEN_WRITE | F::OPEN_EXISTING);
        EXPECT_NE(file, nullptr) << path;
        EXPECT_TRUE(V::SignArchiveFile(file, end, key.modulus.data(), key.modulus.size(), key.privateExponent.data(),
                                       key.privateExponent.size(), ""));
        VFileCloseFile(file);
        return Testing::TempDir::Read(path);
    }

    // The package as the download road meets it: opened as a plain file,
    // then as an archive from that file, and authenticated with the
    // verification key setting. Answers the archive (0 when it did not
    // open), whether it passed and the verdict of the signature check.
    HVARCHIVE OpenPackage(HVFILE raw, bool* authenticated, uint32_t* verdict) {
        HVARCHIVE archive = 0;
        *authenticated = false;
        *verdict = V::AUTH_NO_VERDICT;
        if (!VFileOpenArchiveFromFile(raw, VFileGetFileName(raw), 0, 0, &archive)) return 0;
        uint32_t result = 0;
        *authenticated = VFileAuthenticateArchive(archive, &result) && result == V::AUTH_AUTHENTICATED;
        VFileAuthenticateArchiveEx(archive, verdict, nullptr, 0, nullptr, 0, "");
        return archive;
    }

    // Streams the package chunk by chunk: each chunk not local, requested,
    // then local; then opens it as an archive, authenticates it and
    // extracts every file.
    void StreamAndExtract(const std::vector<std::string>& locations, const std::string& manifestServer,
                          const std::string& name, const std::string& package) {
        const std::string bytes = BuildArchive();
        ASSERT_FALSE(bytes.empty());
        // A digest block per chunk, so that each request fetches its chunk alone.
        const std::string manifest = Publish(package, bytes, locations, 16384);
        ASSERT_TRUE(S::InitializeStreaming((manifestServer + manifest).c_str(), base.path().c_str(), nullptr, nullptr))
            << name << ": " << Errors();
        const std::string local = LocalPath(package);

        // The package is a file on disk to the archive library.
        HVFILE raw = nullptr;
        ASSERT_EQ(VFileOpenFile(0, local.c_str(), 9, &raw), 2) << name;
        EXPECT_EQ(VFileGetFileSize(raw), static_cast<int64_t>(bytes.size())) << name;
        F::FileHandle* handle = VFileGetUnderlyingFile(raw);
        ASSERT_NE(handle, nullptr) << name;
        const uint64_t chunk = static_cast<uint64_t>(S::GetStreamingChunkSize());
        for (uint64_t offset = 0; offset < bytes.size(); offset += chunk) {
            const uint64_t length = std::min<uint64_t>(chunk, bytes.size() - offset);
            EXPECT_EQ(S::IsFileRangeLocal(handle, offset, length), 0) << name << " at " << offset;
            S::StreamingRequestStatus status;
            ASSERT_TRUE(S::RequestStreamingData(handle, offset, length, &status, 0)) << name << ": " << Errors();
            EXPECT_EQ(S::IsFileRangeLocal(handle, offset, length), 1) << name << " at " << offset;
        }

        bool authenticated = false;
        uint32_t verdict = 0;
        const HVARCHIVE archive = OpenPackage(raw, &authenticated, &verdict);
        ASSERT_NE(archive, 0u) << name << ": " << VFileGetLastError();
        EXPECT_TRUE(authenticated) << name;
        EXPECT_TRUE(S::IsArchiveComplete(archive)) << name;
        for (const StoredFile& f : kFiles) {
            EXPECT_EQ(S::IsArchiveFileLocal(archive, f.name), 1) << name << ": " << f.name;
            EXPECT_TRUE(S::IsNamedFileRangeLocal(archive, f.name, 0, f.size)) << name << ": " << f.name;
            void* buffer = nullptr;
            uint32_t size = 0;
            ASSERT_TRUE(VFileLoadFile(archive, f.name, &buffer, &size, 0, 0)) << name << ": " << f.name;
            const std::string got(static_cast<const char*>(buffer), size);
            VFileUnloadFile(buffer);
            EXPECT_TRUE(got == contents[f.name]) << name << ": " << f.name << " differs";
        }
        EXPECT_EQ(S::IsArchiveFileLocal(archive, "missing.bin"), -1) << name;
        EXPECT_TRUE(VFileCloseArchive(archive));
        VFileCloseFile(raw);
        S::ShutdownStreaming();
    }

    Testing::TempDir built;
    int builds = 0;
    std::map<std::string, std::string> contents;
};

TEST_F(StreamedArchive, EveryFileComesOutWholeOverGoodDeadAndDroppingServers) {
    struct Case {
        const char* name;
        bool firstDead;
        bool firstCuts;  // the first server cuts its first answer mid-chunk
    } cases[] = {
        {"one server", false, false},
        {"the first server dead", true, false},
        {"a server that drops the connection mid-chunk", false, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        // A package of its own each time, so that nothing is resumed.
        const std::string package = "archive" + std::to_string(++round) + ".vlq";
        ContentServer good(content.path()), cutting(content.path());
        std::vector<std::string> locations;
        if (c.firstDead) locations.push_back(Standins::RefusedServerUrl());
        if (c.firstCuts) {
            locations.push_back(cutting.BaseUrl());
            cutting.ScriptFaults("/data/" + package, {ContentFault::CutBody});
        }
        locations.push_back(good.BaseUrl());
        SetRandoms({0});  // every weight 0: the failing server is first in every ranking
        StreamAndExtract(locations, good.BaseUrl(), c.name, package);
        if (c.firstCuts) {
            EXPECT_GE(cutting.RequestCount("/data/" + package), 1u) << c.name;
        }
        if (HasFatalFailure()) return;
        S::ResetStreamingForTesting();
        contents.clear();
    }
}

TEST_F(StreamedArchive, AuthenticationFetchesWhatItNeedsAndFailsForAChangedPackage) {
    const std::string signedBytes = BuildArchive();
    ASSERT_FALSE(signedBytes.empty());
    std::string tampered = signedBytes;
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
    const struct {
        const char* name;
        const std::string* bytes;
        bool authenticated;
        uint32_t verdict;
    } cases[] = {
        {"signed", &signedBytes, true, V::AUTH_AUTHENTICATED},
        {"one byte changed on the server", &tampered, false, V::AUTH_NOT_AUTHENTICATED},
    };
    int round = 0;
    for (const auto& c : cases) {
        ContentServer server(content.path());
        const std::string package = "package" + std::to_string(++round) + ".vlq";
        // The served copy's block digests are made from the bytes as served,
        // so the transport accepts every block.
        const std::string manifest = Publish(package, *c.bytes, {server.BaseUrl()}, 16384);
        ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr, nullptr))
            << c.name << ": " << Errors();
        HVFILE raw = nullptr;
        ASSERT_EQ(VFileOpenFile(0, LocalPath(package).c_str(), 9, &raw), 2) << c.name;
        // Nothing was asked for beforehand: the checks read, and so fetch,
        // what they need.
        bool authenticated = false;
        uint32_t verdict = 0;
        const HVARCHIVE archive = OpenPackage(raw, &authenticated, &verdict);
        ASSERT_NE(archive, 0u) << c.name << ": " << VFileGetLastError();
        EXPECT_EQ(authenticated, c.authenticated) << c.name;
        EXPECT_EQ(verdict, c.verdict) << c.name << ": the signature was checked";
        // Reads hand their bytes over before the storage thread stores
        // them: what is still queued is written first, so locality is final.
        EXPECT_TRUE(F::Flush(VFileGetUnderlyingFile(raw))) << c.name;
        EXPECT_EQ(S::IsFileRangeLocal(VFileGetUnderlyingFile(raw), 0, c.bytes->size()), 1)
            << c.name << ": the signature covers every byte";
        EXPECT_TRUE(VFileCloseArchive(archive));
        VFileCloseFile(raw);
        S::ShutdownStreaming();
        S::ResetStreamingForTesting();
    }
}

TEST_F(StreamedArchive, AFileIsNotLocalUntilItsSpanIsFetched) {
    ContentServer server(content.path());
    const std::string bytes = BuildArchive();
    const std::string manifest = Publish("archive.vlq", bytes, {server.BaseUrl()});
    ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr, nullptr));
    HVARCHIVE archive = 0;
    // Opening reads the header and tables, fetched on demand.
    ASSERT_TRUE(VFileOpenArchive(LocalPath("archive.vlq").c_str(), 0, 0, &archive)) << VFileGetLastError();
    EXPECT_FALSE(S::IsArchiveComplete(archive));
    EXPECT_EQ(S::IsArchiveFileLocal(archive, "data\\big.bin"), 0);
    uint64_t local = 0, total = 0;
    ASSERT_TRUE(S::GetArchiveFileLocalAmounts(archive, "data\\big.bin", 0, 70000, &local, &total));
    EXPECT_EQ(total, 70000u);
    EXPECT_LT(local, total);
    ASSERT_TRUE(S::MakeArchiveFileLocal(archive, "data\\big.bin", true, nullptr, nullptr, 0)) << Errors();
    EXPECT_EQ(S::IsArchiveFileLocal(archive, "data\\big.bin"), 1);
    EXPECT_TRUE(S::IsNamedFileRangeLocal(archive, "data\\big.bin", 100, 5000));
    EXPECT_FALSE(S::MakeArchiveFileLocal(archive, "missing.bin", true, nullptr, nullptr, 0));
    // An open file: its location is the named one, and it is made local.
    HVFILE file = nullptr;
    ASSERT_EQ(VFileOpenFile(archive, "tail.bin", 0, &file), 1);
    S::FileLocation named, open;
    ASSERT_TRUE(S::GetFileLocation(archive, "tail.bin", nullptr, 0, &named));
    ASSERT_TRUE(S::GetOpenFileLocation(file, &open));
    EXPECT_EQ(open.archiveFile, named.archiveFile);
    EXPECT_EQ(open.block.position, named.block.position);
    EXPECT_EQ(open.block.storedSize, named.block.storedSize);
    EXPECT_EQ(S::IsArchiveFileLocal(archive, "tail.bin"), 0);
    EXPECT_TRUE(S::MakeOpenFileLocal(file, true, nullptr, nullptr, 0)) << Errors();
    EXPECT_EQ(S::IsArchiveFileLocal(archive, "tail.bin"), 1);
    VFileCloseFile(file);
    EXPECT_TRUE(VFileCloseArchive(archive));
}

// Counts how often it is told; not held by the test, so that only the
// calls tell it.
class Told : public S::CompletionCallback {
public:
    void OnComplete() override { (Succeeded() ? successes : failures)++; }
    int successes = 0;
    int failures = 0;
};

TEST_F(StreamedArchive, EveryAsynchronousAnswerReachesTheCallbackOnce) {
    ContentServer server(content.path());
    const std::string bytes = BuildArchive();
    const std::string manifest = Publish("archive.vlq", bytes, {server.BaseUrl()});
    ASSERT_TRUE(S::InitializeStreaming((server.BaseUrl() + manifest).c_str(), base.path().c_str(), nullptr, nullptr));
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileOpenArchive(LocalPath("archive.vlq").c_str(), 0, 0, &archive)) << VFileGetLastError();

    // A name that is in no archive: failure, told at once.
    Told missing, missingAnywhere;
    EXPECT_FALSE(S::MakeArchiveFileLocal(archive, "missing.bin", false, nullptr, &missing, 0));
    EXPECT_FALSE(S::MakeFileLocal("missing.bin", false, nullptr, &missingAnywhere, 0));
    EXPECT_EQ(missing.failures, 1);
    EXPECT_EQ(missing.successes, 0);
    EXPECT_EQ(missingAnywhere.failures, 1);

    // A file that is not in an archive: nothing to request, success.
    const std::string plainPath = files.Write("plain.bin", "plain bytes");
    HVFILE plain = V::OpenPlainFile(plainPath.c_str(), F::OPEN_READ | F::OPEN_EXISTING);
    ASSERT_NE(plain, nullptr);
    Told notStored;
    EXPECT_TRUE(S::MakeOpenFileLocal(plain, false, nullptr, &notStored, 0));
    EXPECT_EQ(notStored.successes, 1);
    EXPECT_EQ(notStored.failures, 0);
    VFileCloseFile(plain);
    EXPECT_TRUE(VFileCloseArchive(archive));
}

TEST_F(StreamedArchive, WithoutStreamingEveryNamedFileIsLocal) {
    EXPECT_EQ(S::IsNamedFileLocal("anything.bin"), 1);
    EXPECT_EQ(S::IsArchiveHandleFileLocal(0, "anything.bin"), 1);
}

}  // namespace
