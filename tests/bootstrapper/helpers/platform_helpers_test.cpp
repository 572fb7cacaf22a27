/*
 * Exercises the helpers that read bundles, test for administrator rights, make identifiers and
 * find per-user folders, mostly against temporary directories instead of the real ones. Tests that
 * touch user folders share a fixture that redirects the folder root; the preference tests find
 * their file through it and then check what GetUserUUID returns and stores. The rights test has to
 * switch user ids and is skipped where that is not possible.
 */
#include "bootstrapper/helpers/platform_helpers.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/bundle.h"
#include "platform/folders.h"
#include "platform/plist.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

namespace Bootstrapper {
namespace {

using ::Testing::TempDir;

std::string InfoPlist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>\n";
}

TEST(BundleVersion, KeysAndFormats) {
    const struct {
        const char* entries;
        bool ok;
        // Parsing skips a leading space and stops at the first part that is not a number, so "
        // 7.x.3" gives 7 and zeros for the rest. A part too big for 32 bits is held at 2147483647.
        int32_t version[4];
    } cases[] = {
        {"<key>CFBundleVersion</key><string>1.10.2.2254</string>", true, {1, 10, 2, 2254}},
        {"<key>ValdrexFileVersion</key><string>2.0.1.77</string><key>CFBundleVersion</key><string>1.0</string>",
         true, {2, 0, 1, 77}},
        // Three numbers are not enough for ValdrexFileVersion; CFBundleVersion takes over.
        {"<key>ValdrexFileVersion</key><string>2.0.1</string><key>CFBundleVersion</key><string>5.6</string>",
         true, {5, 6, 0, 0}},
        {"<key>CFBundleVersion</key><string> 7.x.3</string>", true, {7, 0, 0, 0}},
        {"<key>CFBundleVersion</key><string>1.99999999999</string>", true, {1, 2147483647, 0, 0}},
        {"<key>CFBundleVersion</key><string>abc</string>", false, {0, 0, 0, 0}},
        {"<key>CFBundleVersion</key><integer>5</integer>", false, {0, 0, 0, 0}},
        {"<key>CFBundleName</key><string>Agent</string>", false, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.Write("Agent.app/Contents/Info.plist", InfoPlist(c.entries));
        // The nines show that a failed call also writes zeros, and that a short version has its
        // missing parts filled with zeros.
        int32_t version[4] = {9, 9, 9, 9};
        EXPECT_EQ(GetAppBundleVersion(dir.At("Agent.app"), version), c.ok) << c.entries;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(version[i], c.version[i]) << c.entries << " part " << i;
    }
}

TEST(BundleVersion, BackslashesReadAsSlashesAndMissingBundleFails) {
    TempDir dir;
    dir.Write("a/Agent.app/Contents/Info.plist", InfoPlist("<key>CFBundleVersion</key><string>3.1.4.1</string>"));
    std::string path = dir.At("a\\Agent.app");
    int32_t version[4];
    ASSERT_TRUE(GetAppBundleVersion(path, version));
    EXPECT_EQ(version[3], 1);

    EXPECT_FALSE(GetAppBundleVersion(dir.At("missing.app"), version));
    EXPECT_FALSE(GetAppBundleVersion(std::string(2000, 'a'), version));
    EXPECT_EQ(version[0], 0);
}

TEST(BundleResources, ResourcePathLiesInContentsResources) {
    TempDir dir;
    // Only the folder is made: the path is returned even though SetupOSX.vlq does not exist.
    dir.MakeDirectory("Setup.app/Contents/Resources");
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"SetupOSX.vlq", "Setup.app/Contents/Resources/SetupOSX.vlq"},
        {"//SetupOSX.vlq", "Setup.app/Contents/Resources/SetupOSX.vlq"},  // never the root
        {"", "Setup.app/Contents/Resources"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetBundleResourcePath(dir.At("Setup.app"), c.name), dir.At(c.path)) << c.name;
    }
}

// Administrator rights are the effective user's: a run that dropped them
// must not take the elevated paths, a set-user-id one must.
TEST(AdministratorTest, IsTheEffectiveUser) {
    using ::Testing::ChildResult;
    const struct {
        const char* name;
        uid_t real;
        uid_t effective;
        // Captureless lambdas convert to this plain function pointer. Each one asks both helpers,
        // so that they must give opposite answers.
        bool (*check)();
    } cases[] = {
        {"rights dropped", 0, ::Testing::kNobodyUid, [] { return !IsUserAdmin() && IsUserNotAdmin(); }},
        {"set-user-id root", ::Testing::kNobodyUid, 0, [] { return IsUserAdmin() && !IsUserNotAdmin(); }},
    };
    for (const auto& c : cases) {
        const ChildResult result = ::Testing::RunAsUser(c.real, c.effective, c.check);
        if (result == ChildResult::CannotSwitch) GTEST_SKIP() << "switching user ids needs root";
        EXPECT_EQ(result, ChildResult::Passed) << c.name;
    }
}

// isxdigit takes a to f in either case, so lower case is refused separately. The casts matter
// because a negative char passed to the ctype calls is undefined behaviour.
bool IsUpperUuidText(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

TEST(Identifiers, UuidTextsAndSessionHash) {
    char text[kUuidTextSize] = {};
    GenerateUuidText(text, sizeof text);
    EXPECT_TRUE(IsUpperUuidText(text)) << text;

    // 36 bytes hold the characters but not the terminator, so the buffer must be left as it was
    // rather than filled with a cut identifier.
    char small[36] = "untouched";
    GenerateUuidText(small, sizeof small);
    EXPECT_STREQ(small, "untouched");

    uint8_t uuid[16];
    // Parsing and printing again must give the same text, which holds the two functions to the
    // same byte order.
    ASSERT_TRUE(ParseUuid(uuid, text));
    char again[kUuidTextSize];
    EXPECT_FALSE(UuidToText(again, 36, uuid));
    ASSERT_TRUE(UuidToText(again, sizeof again, uuid));
    EXPECT_STREQ(again, text);
    EXPECT_FALSE(ParseUuid(uuid, "not-a-uuid"));

    char hash1[32];
    char hash2[32];
    GenerateSessionHash(hash1, sizeof hash1);
    GenerateSessionHash(hash2, sizeof hash2);
    EXPECT_TRUE(std::all_of(hash1, hash1 + std::strlen(hash1), [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_GT(std::strlen(hash1), 0u);
    EXPECT_STRNE(hash1, hash2);
    char bounded[4];
    GenerateSessionHash(bounded, sizeof bounded);
    EXPECT_LE(std::strlen(bounded), 3u);
}

class FolderRootTest : public ::testing::Test {
protected:
    // The member dir is built before this body runs, so its path is ready. The destructor body
    // likewise runs before dir is destroyed, so the redirect is gone by then.
    FolderRootTest() { Platform::SetFolderRootForTests(dir.path()); }
    ~FolderRootTest() override {
        Platform::SetFolderRootForTests("");
        Platform::OverrideExecutablePath("");
    }
    TempDir dir;
};

TEST_F(FolderRootTest, SpecialFolders) {
    std::string path;
    GetSpecialFolderPath(SPECIAL_FOLDER_PREFERENCES, path);
    EXPECT_EQ(path.rfind(dir.path(), 0), 0u) << path;
    GetSpecialFolderPath(SPECIAL_FOLDER_DOCUMENTS, path);
    EXPECT_EQ(path.rfind(dir.path(), 0), 0u) << path;
    // path still holds the documents folder here, so the empty result shows that a number without
    // a folder clears the output.
    GetSpecialFolderPath(0, path);
    EXPECT_EQ(path, "");
    GetSpecialFolderPath(7, path);
    EXPECT_EQ(path, "");
}

TEST_F(FolderRootTest, UserUuidIsCreatedOnceThenReread) {
    const std::string file = GetUserUUIDFilePath();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.substr(file.size() - 31), "/com.valdrex.valdrexerror.plist");

    const std::string first = GetUserUUID();
    EXPECT_TRUE(IsUpperUuidText(first)) << first;
    // A newly generated identifier would differ, so an equal one has to come from what the first
    // call stored; the plist is then read directly to confirm it.
    EXPECT_EQ(GetUserUUID(), first);
    Platform::PlistValue stored;
    ASSERT_TRUE(Platform::ReadPlistFile(file, &stored, nullptr));
    ASSERT_NE(stored.FindString("UserUUID"), nullptr);
    EXPECT_EQ(*stored.FindString("UserUUID"), first);
}

TEST_F(FolderRootTest, UserUuidKeepsTheOtherPreferences) {
    std::string folder;
    GetSpecialFolderPath(SPECIAL_FOLDER_PREFERENCES, folder);
    const std::string file = folder + "/com.valdrex.valdrexerror.plist";
    // An empty UserUUID counts as none: a new one is stored while the unrelated key keeps its
    // value. Write takes a path relative to the temporary root, hence the root and its slash are
    // cut off.
    dir.Write(file.substr(dir.path().size() + 1),
              InfoPlist("<key>Other</key><integer>7</integer><key>UserUUID</key><string></string>"));
    const std::string uuid = GetUserUUID();
    EXPECT_TRUE(IsUpperUuidText(uuid));
    Platform::PlistValue stored;
    ASSERT_TRUE(Platform::ReadPlistFile(file, &stored, nullptr));
    ASSERT_NE(stored.Find("Other"), nullptr);
    EXPECT_EQ(stored.Find("Other")->AsInteger(), 7);
    EXPECT_EQ(*stored.FindString("UserUUID"), uuid);
    EXPECT_EQ(GetUserUUID(), uuid);
}

TEST_F(FolderRootTest, UnreadablePreferencesAreLeftAlone) {
    std::string folder;
    GetSpecialFolderPath(SPECIAL_FOLDER_PREFERENCES, folder);
    const std::string file = dir.Write(folder.substr(dir.path().size() + 1) + "/com.valdrex.valdrexerror.plist",
                                       "<plist><dict><key>x</key>");
    // The file breaks off inside the dict and cannot be parsed. Each call then gives a fresh
    // identifier and stores nothing, since writing would destroy what the file still holds.
    const std::string a = GetUserUUID();
    const std::string b = GetUserUUID();
    EXPECT_TRUE(IsUpperUuidText(a));
    EXPECT_NE(a, b);
    EXPECT_EQ(TempDir::Read(file), "<plist><dict><key>x</key>");
}

TEST_F(FolderRootTest, EmbeddedData) {
    Platform::OverrideExecutablePath(dir.At("Setup.app/Contents/MacOS/setup"));
    dir.MakeDirectory("Setup.app/Contents/Resources");
    // There is no data file yet, and absent data reads as an empty string.
    EXPECT_EQ(ReadEmbeddedData(), "");

    const struct {
        std::string bytes;
        // The data must be valid UTF-8 as a whole or nothing is returned, not even the good start
        // "bad ". The failing rows are a lead byte without its continuation, an overlong form and
        // a surrogate.
        std::string expected;
    } cases[] = {
        {"{\"session\":\"123\"}", "{\"session\":\"123\"}"},
        {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
        {"bad \xC3(", ""},
        {"overlong \xC0\xAF", ""},
        {"surrogate \xED\xA0\x80", ""},
    };
    for (const auto& c : cases) {
        dir.Write("Setup.app/Contents/Resources/embeddeddata", c.bytes);
        EXPECT_EQ(ReadEmbeddedData(), c.expected) << c.bytes;
    }
}

}  // namespace
}  // namespace Bootstrapper
