// End to end through the library: a package is made with the writer, signed
// with the stand-in platform's key and authenticated against the
// "PackageVerificationKey" setting, as a downloaded package is checked.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/sign/archive_authenticate.h"
#include "archive/sign/archive_signer.h"
#include "archive/write/file_create.h"
#include "platform/settings.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/package_key.h"

namespace {

using namespace Valdrex::Vellio;

// Stands in for the bundle's Info.plist naming the stand-in key.
struct StandinKeySetting {
    // The lambda keeps its own copy of the key, because it goes on answering after this
    // constructor has returned. Other setting names get no value from it.
    StandinKeySetting() {
        const std::string key = Standins::StandinPackageVerificationKey();
        Platform::SetSettingOverride([key](const std::string& name) -> std::optional<std::string> {
            if (name == "PackageVerificationKey") return key;
            return std::nullopt;
        });
    }
    ~StandinKeySetting() { Platform::SetSettingOverride({}); }
};

// SetUp leaves an unsigned package at path_. A test may replace it through Make, sign it in place
// with Sign, and then call Authenticate, which works on a handle of its own.
class PackageSigning : public ::testing::Test {
protected:
    void SetUp() override { Make(0); }

    // A package with user data gets a second file name and path_ moves to it, so Make(100) after
    // SetUp does not write over the first package.
    void Make(int32_t userData) {
        path_ = dir_.At(userData > 0 ? "user-data.vlq" : "setup.vlq");
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path_.c_str(), 0, userData, &archive, nullptr));
        for (const char* name : {"Setup.app\\Contents\\Info.plist", "Setup.app\\Contents\\MacOS\\setup"}) {
            const std::vector<uint8_t> data(90000, static_cast<uint8_t>(name[18]));
            HVFILE file = nullptr;
            ASSERT_TRUE(VFileCreateFile(archive, name, static_cast<uint32_t>(data.size()), 0x200, &file));
            ASSERT_TRUE(VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size())));
            VFileCloseFile(file);
        }
        // Sign and Authenticate open the package by its path, so the writing handle has to be
        // closed before either of them runs.
        ASSERT_TRUE(VFileCloseArchive(archive));
    }

    void Sign() {
        const Standins::PackageSigningKey& key = Standins::StandinPackageSigningKey();
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, 0x810, &archive));
        VellioArchive* a = GetArchivePtr(archive, true);
        ASSERT_NE(a, nullptr);
        // The length runs from the archive header to the archive's end, which leaves out user data
        // in front of the header. A failed signing does not abort the helper, so the pointer is
        // still released and the handle closed.
        EXPECT_TRUE(SignArchiveFile(a->file, a->archiveEnd - a->headerOffset, key.modulus.data(), key.modulus.size(),
                                    key.privateExponent.data(), key.privateExponent.size(), nullptr));
        ReleaseArchivePtr(a);
        EXPECT_TRUE(VFileCloseArchive(archive));
    }

    // The result code of VFileAuthenticateArchive on a fresh opening.
    uint32_t Authenticate(bool* ok) {
        HVARCHIVE archive = 0;
        EXPECT_TRUE(VFileOpenArchive(path_.c_str(), 0, 0x800, &archive));
        // Cleared so that the error code a test reads afterwards cannot be left over from a call
        // before the authentication.
        VFileSetLastError(0);
        uint32_t result = 99;
        *ok = VFileAuthenticateArchive(archive, &result);
        EXPECT_TRUE(VFileCloseArchive(archive));
        return result;
    }

    Testing::TempDir dir_;
    std::string path_;
};

TEST_F(PackageSigning, ASignedPackageAuthenticatesWithTheStandinKeySetting) {
    Sign();
    bool ok = false;
    {
        StandinKeySetting setting;
        EXPECT_EQ(Authenticate(&ok), AUTH_AUTHENTICATED);
        EXPECT_TRUE(ok);
    }
    // The build default is not the stand-in's key.
    EXPECT_EQ(Authenticate(&ok), AUTH_NO_VERDICT);
    EXPECT_FALSE(ok);
    EXPECT_EQ(VFileGetLastError(), VFILE_ERROR_NOT_AUTHENTICATED);
}

// Behind user data the header, and so the signed range, starts further in.
TEST_F(PackageSigning, APackageBehindUserDataAuthenticatesToo) {
    Make(100);
    Sign();
    StandinKeySetting setting;
    bool ok = false;
    EXPECT_EQ(Authenticate(&ok), AUTH_AUTHENTICATED);
    EXPECT_TRUE(ok);
}

TEST_F(PackageSigning, AnUnsignedPackageDoesNotAuthenticate) {
    StandinKeySetting setting;
    // Starts as true, so the false expected below has to be written by the call itself.
    bool ok = true;
    EXPECT_EQ(Authenticate(&ok), AUTH_NO_VERDICT);
    EXPECT_FALSE(ok);
}

}  // namespace
