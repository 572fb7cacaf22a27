#include "bootstrapper/update/package_digest.h"

#include <cstdint>
#include <string>

#include "archive/handle/archive_manager.h"
#include "archive/open/archive_open.h"
#include "archive/sign/archive_authenticate.h"
#include "core/file/file_api.h"
#include "tests/bootstrapper/support/signed_package.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using Bootstrapper::PackageDigest;

// The streamed check gives the verdict the reading check gives, however
// the download's steps cut the file (one step for a resumed download whose
// bytes were all local, 16 KiB steps, odd steps); where it cannot tell (a
// byte behind the signature block) it gives no verdict, and the caller
// reads.
TEST(PackageDigestTest, TheStreamedVerdictIsTheReadingOne) {
    const UpdateTest::PackageFiles files = {
        {"Agent.app\\Contents\\Info.plist", "<plist>agent</plist>"},
        {"Agent.app\\Contents\\MacOS\\Agent", std::string(200000, 'a') + "tail"},
    };
    const struct Case {
        const char* what;
        bool sign;
        bool changeAByte;
        bool appendAByte;
        uint32_t streamed;  // the streamed verdict
        uint32_t read;      // the reading check's
    } cases[] = {
        {"signed", true, false, false, Valdrex::Vellio::AUTH_AUTHENTICATED, Valdrex::Vellio::AUTH_AUTHENTICATED},
        {"one byte changed", true, true, false, Valdrex::Vellio::AUTH_NOT_AUTHENTICATED,
         Valdrex::Vellio::AUTH_NOT_AUTHENTICATED},
        // No block closes the file: neither check gives a verdict.
        {"unsigned", false, false, false, Valdrex::Vellio::AUTH_NO_VERDICT, Valdrex::Vellio::AUTH_NO_VERDICT},
        {"a byte behind the block", true, false, true, Valdrex::Vellio::AUTH_NO_VERDICT,
         Valdrex::Vellio::AUTH_AUTHENTICATED},
    };
    const uint64_t steps[] = {0, 16384, 7777};  // 0: the whole file in one step
    for (const Case& c : cases) {
        for (const uint64_t step : steps) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            Testing::TempDir dir;
            const std::string path = dir.At("package.vlq");
            std::string bytes = UpdateTest::WritePackage(path, files, c.sign);
            if (c.changeAByte) bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x01);
            if (c.appendAByte) bytes += 'x';
            dir.Write("package.vlq", bytes);
            UpdateTest::StandinKeySetting key;

            Valdrex::File::FileHandle* file = nullptr;
            ASSERT_TRUE(Valdrex::File::Open(path.c_str(), Valdrex::File::OPEN_READ | Valdrex::File::OPEN_EXISTING, &file));
            PackageDigest digest(file, bytes.size());
            digest.Start();
            for (uint64_t at = 0; at < bytes.size();) {
                at = step == 0 ? bytes.size() : std::min<uint64_t>(at + step, bytes.size());
                digest.Advance(at);
            }
            digest.Finish();

            HVARCHIVE archive = 0;
            ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0, &archive));
            uint32_t streamed = 99;
            const bool authentic = digest.Authenticate(archive, &streamed);
            EXPECT_EQ(streamed, c.streamed);
            EXPECT_EQ(authentic, c.streamed == Valdrex::Vellio::AUTH_AUTHENTICATED);
            uint32_t read = 99;
            EXPECT_EQ(VFileAuthenticateArchiveEx(archive, &read, nullptr, 0, nullptr, 0, ""),
                      c.read == Valdrex::Vellio::AUTH_AUTHENTICATED);
            EXPECT_EQ(read, c.read);
            VFileCloseArchive(archive);
            Valdrex::File::Close(file);
        }
    }
}

// A download that stops before the whole file is local feeds no verdict.
TEST(PackageDigestTest, AFeedThatStoppedShortGivesNoVerdict) {
    Testing::TempDir dir;
    const std::string path = dir.At("package.vlq");
    UpdateTest::StandinKeySetting key;
    const std::string bytes = UpdateTest::WritePackage(path, {{"a", std::string(100000, 'a')}});
    Valdrex::File::FileHandle* file = nullptr;
    ASSERT_TRUE(Valdrex::File::Open(path.c_str(), Valdrex::File::OPEN_READ | Valdrex::File::OPEN_EXISTING, &file));
    PackageDigest digest(file, bytes.size());
    digest.Start();
    digest.Advance(bytes.size() / 2);
    digest.Finish();
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0, &archive));
    uint32_t verdict = 99;
    EXPECT_FALSE(digest.Authenticate(archive, &verdict));
    EXPECT_EQ(verdict, Valdrex::Vellio::AUTH_NO_VERDICT);
    VFileCloseArchive(archive);
    Valdrex::File::Close(file);
}

}  // namespace
