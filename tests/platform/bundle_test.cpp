/*
 * Checks how a program finds its bundle, the files inside it and the settings it carries. The path
 * of the running executable gives the bundle, and the bundle gives the resources folder, the
 * Info.plist and the executable again. The path table works on plain strings, while the fixture
 * builds a small bundle in a temporary folder and has the platform code take its script for the
 * running program. Settings need InstallMainBundleSettings to run first; GetSetting then returns
 * the Info.plist value where a usable one exists, and otherwise the build default.
 */
#include "platform/bundle.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/bundle_settings.h"
#include "platform/settings.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Bundle, BundleOfAnExecutable) {
    // Only an absolute path that ends in X.app/Contents/MacOS/program, with a name before .app and
    // "MacOS" in this exact case, gives a bundle. Other absolute paths give the folder of the
    // executable; a relative or empty path gives an empty string.
    const struct {
        const char* exe;
        const char* bundle;
    } cases[] = {
        {"/Applications/Cardhaven Setup.app/Contents/MacOS/Cardhaven Setup", "/Applications/Cardhaven Setup.app"},
        {"/opt/x/Agent.app/Contents/MacOS/Agent", "/opt/x/Agent.app"},
        // Nested bundles: the innermost one holds the program.
        {"/a/Outer.app/Contents/MacOS/Inner.app/Contents/MacOS/prog", "/a/Outer.app/Contents/MacOS/Inner.app"},
        {"/Outer.app/Contents/Resources/tool", "/Outer.app/Contents/Resources"},
        // Elsewhere: the executable's folder.
        {"/usr/local/bin/setup", "/usr/local/bin"},
        {"/setup", "/"},
        {"/a/X.app/MacOS/prog", "/a/X.app/MacOS"},
        {"/a/X.app/Contents/macos/prog", "/a/X.app/Contents/macos"},
        {"/a/X.apps/Contents/MacOS/prog", "/a/X.apps/Contents/MacOS"},
        {"/a/.app/Contents/MacOS/prog", "/a/.app/Contents/MacOS"},
        {"/X.app/Contents/MacOS/prog", "/X.app"},
        {"relative/X.app/Contents/MacOS/prog", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Platform::BundleForExecutable(c.exe), c.bundle) << c.exe;
}

TEST(Bundle, RealExecutableIsAbsolute) {
    const std::string exe = Platform::ExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    // Ties the test to the name of its own binary; renaming that binary breaks it.
    EXPECT_NE(exe.find("platform_tests"), std::string::npos);
    EXPECT_EQ(Platform::ExecutableDirectory(), exe.substr(0, exe.find_last_of('/')));
}

class FakeBundle : public ::testing::Test {
protected:
    void SetUp() override {
        bundle_ = dir_.path() + "/Cardhaven Setup.app";
        exe_ = dir_.Write("Cardhaven Setup.app/Contents/MacOS/Cardhaven Setup", "#!/bin/sh\n");
        Platform::OverrideExecutablePath(exe_);
    }
    void TearDown() override {
        // Both overrides outlast a test, so without this later tests would see paths and settings
        // of a deleted folder.
        Platform::OverrideExecutablePath("");
        Platform::SetSettingOverride({});
    }
    void WriteInfo(const std::string& dict) {
        // The dictionary text goes in unchecked, so a test can also write a broken file.
        dir_.Write("Cardhaven Setup.app/Contents/Info.plist", "<?xml version=\"1.0\"?>\n<plist>" + dict + "</plist>\n");
    }

    Testing::TempDir dir_;
    std::string bundle_;
    std::string exe_;
};

TEST_F(FakeBundle, MainBundleAndItsParts) {
    WriteInfo("<dict><key>CFBundleExecutable</key><string>Cardhaven Setup</string>"
              "<key>CFBundleIdentifier</key><string>com.valdrex.cardhaven.setup</string></dict>");
    EXPECT_EQ(Platform::ExecutablePath(), exe_);
    EXPECT_EQ(Platform::ExecutableDirectory(), bundle_ + "/Contents/MacOS");
    EXPECT_EQ(Platform::MainBundlePath(), bundle_);
    EXPECT_EQ(Platform::BundleResourcesPath(bundle_), bundle_ + "/Contents/Resources");
    EXPECT_EQ(Platform::BundleResourcesPath(dir_.path()), dir_.path());  // a plain folder
    EXPECT_EQ(Platform::BundleExecutablePath(bundle_), exe_);

    Platform::PlistValue info;
    std::string error;
    ASSERT_TRUE(Platform::ReadBundleInfo(bundle_, &info, &error)) << error;
    EXPECT_EQ(*info.FindString("CFBundleIdentifier"), "com.valdrex.cardhaven.setup");
}

TEST_F(FakeBundle, ExecutableLookup) {
    // A CFBundleExecutable key is binding: when it names a missing file, the single file present
    // is not used instead. "../MacOS/Cardhaven Setup" would lead back to the right file and is
    // still refused, because the key has to be a plain name. Without the key a lone file is taken,
    // but two are ambiguous and give an empty path.
    const struct {
        const char* name;
        std::string info;  // empty: no Info.plist
        bool second;       // a second file in Contents/MacOS
        bool found;
    } cases[] = {
        {"no key, one file", "<dict/>", false, true},
        {"no Info.plist, one file", "", false, true},
        {"no key, two files", "<dict/>", true, false},
        {"key names a missing file", "<dict><key>CFBundleExecutable</key><string>Gone</string></dict>", false, false},
        {"key leaves the folder", "<dict><key>CFBundleExecutable</key><string>../MacOS/Cardhaven Setup</string></dict>",
         false, false},
        {"key is dot-dot", "<dict><key>CFBundleExecutable</key><string>..</string></dict>", false, false},
    };
    for (const auto& c : cases) {
        const std::string plist = bundle_ + "/Contents/Info.plist";
        const std::string other = bundle_ + "/Contents/MacOS/helper";
        // Either file may remain from the case before or be absent, so the result of unlink is
        // ignored.
        unlink(plist.c_str());
        unlink(other.c_str());
        if (!c.info.empty()) WriteInfo(c.info);
        if (c.second) dir_.Write("Cardhaven Setup.app/Contents/MacOS/helper", "");
        EXPECT_EQ(Platform::BundleExecutablePath(bundle_), c.found ? exe_ : std::string()) << c.name;
    }
}

TEST_F(FakeBundle, InfoPlistOverridesBuildDefaults) {
    // 18446744073709551615 is 2^64 - 1, so it checks that integers beyond the signed 64-bit range
    // keep their value.
    WriteInfo("<dict><key>UrlOpener</key><string>/opt/open link</string>"
              "<key>SharedUserDataFolder</key><integer>42</integer>"
              "<key>ElevationHelper</key><true/>"
              "<key>Proxy</key><integer>18446744073709551615</integer>"
              "<key>CFBundleVersion</key><string>1.10.2.2254</string></dict>");
    std::string error;
    ASSERT_TRUE(Platform::InstallMainBundleSettings(&error)) << error;
    EXPECT_EQ(Platform::GetSetting("UrlOpener"), "/opt/open link");
    EXPECT_EQ(Platform::GetSetting("SharedUserDataFolder"), "42");
    EXPECT_EQ(Platform::GetSetting("ElevationHelper"), "pkexec");  // a bool is no setting value
    EXPECT_EQ(Platform::GetSetting("Proxy"), "18446744073709551615");
    EXPECT_EQ(Platform::GetSetting("FolderChooser"), "zenity --file-selection --directory");
    EXPECT_EQ(Platform::GetSetting("CFBundleVersion"), "");  // not a setting
}

TEST_F(FakeBundle, BrokenOrMissingInfoPlistKeepsDefaults) {
    std::string error;
    EXPECT_TRUE(Platform::InstallMainBundleSettings(&error));  // none at all
    EXPECT_EQ(Platform::GetSetting("UrlOpener"), "xdg-open");

    // The dict element is never closed, so the complete key and value before the error must not
    // take effect either.
    WriteInfo("<dict><key>UrlOpener</key><string>/evil</string>");  // cut short
    EXPECT_FALSE(Platform::InstallMainBundleSettings(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Platform::GetSetting("UrlOpener"), "xdg-open");

    WriteInfo("<array><string>UrlOpener</string></array>");  // not a dictionary
    EXPECT_FALSE(Platform::InstallMainBundleSettings(&error));
    EXPECT_EQ(Platform::GetSetting("UrlOpener"), "xdg-open");
}

TEST_F(FakeBundle, ProgramInAPlainFolderReadsItsFlatInfoPlist) {
    // There is no Contents folder here, so the executable's own folder is the bundle and
    // Info.plist lies directly in it.
    const std::string exe = dir_.Write("bin/setup", "");
    dir_.Write("bin/Info.plist", "<plist><dict><key>UrlOpener</key><string>/bin/true</string></dict></plist>");
    Platform::OverrideExecutablePath(exe);
    EXPECT_EQ(Platform::MainBundlePath(), dir_.path() + "/bin");
    std::string error;
    ASSERT_TRUE(Platform::InstallMainBundleSettings(&error)) << error;
    EXPECT_EQ(Platform::GetSetting("UrlOpener"), "/bin/true");
}

}  // namespace
