/*
 * Checks how an executable is matched to the application bundle around it and how a module gets
 * its version text. The tests build small bundle trees in a temporary directory, with an
 * Info.plist made from just the entries a case needs. FindBundleForExecutable answers with the
 * bundle's path or an empty string. GetModuleVersion takes such a path and reads the plist, or
 * goes by the library's file name when the path is empty.
 */
#include "diagnostics/stack/module_bundle.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

using namespace Valdrex::Debug;

namespace {

std::string Plist(const std::string& entries) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + entries + "</dict></plist>";
}

TEST(ModuleBundle, OnlyABundlesOwnExecutableBelongsToIt) {
    Testing::TempDir dir;
    dir.MakeDirectory("Games/Valdrex Error.app/Contents/MacOS");
    dir.Write("Games/Valdrex Error.app/Contents/Info.plist",
              Plist("<key>CFBundleExecutable</key><string>Valdrex Error</string>"));
    dir.Write("Games/Valdrex Error.app/Contents/MacOS/Valdrex Error", "");
    dir.Write("Games/Valdrex Error.app/Contents/MacOS/helper", "");
    dir.MakeDirectory("Games/bin");
    dir.Write("Games/bin/Valdrex Error", "");
    const std::string bundle = dir.At("Games/Valdrex Error.app");

    EXPECT_EQ(FindBundleForExecutable(bundle + "/Contents/MacOS/Valdrex Error"), bundle);
    EXPECT_EQ(FindBundleForExecutable(bundle + "/Contents/MacOS/VALDREX ERROR"), bundle);  // case aside
    // Lies in the right directory, but the plist names another file as the bundle's executable.
    EXPECT_EQ(FindBundleForExecutable(bundle + "/Contents/MacOS/helper"), "");
    // Has the right file name, but no bundle around it.
    EXPECT_EQ(FindBundleForExecutable(dir.At("Games/bin/Valdrex Error")), "");
    // Inside the bundle and rightly named, but not in Contents/MacOS.
    EXPECT_EQ(FindBundleForExecutable(bundle + "/Contents/Valdrex Error"), "");
    EXPECT_EQ(FindBundleForExecutable("relative/X.app/Contents/MacOS/X"), "");
    EXPECT_EQ(FindBundleForExecutable(""), "");
}

TEST(ModuleBundle, TheFirstPresentVersionKeyDecides) {
    struct Case {
        const char* entries;
        const char* version;
    };
    // The rank of the key decides, not its place in the file: in the first row CFBundleVersion
    // comes first, yet ValdrexFileVersion wins. An integer is split into bytes: 66051 is 1 * 65536
    // + 2 * 256 + 3, so "1.2.3".
    const Case cases[] = {
        {"<key>CFBundleVersion</key><string>9</string><key>ValdrexFileVersion</key><string>1.10.2.2254</string>",
         "1.10.2.2254"},
        {"<key>CFBundleShortVersionString</key><string>3.4</string><key>CFBundleVersion</key><string>7</string>",
         "3.4"},
        {"<key>Bundle version</key><string>5.6.7</string>", "5.6.7"},
        {"<key>CFBundleVersion</key><integer>66051</integer>", "1.2.3"},  // 0x010203
        // A present key of another type is not passed over for a later one.
        {"<key>CFBundleShortVersion</key><true/><key>CFBundleVersion</key><string>8.8</string>", "0.0.0"},
        {"<key>CFBundleIdentifier</key><string>com.valdrex.error</string>", "0.0.0"},
        {"<key>ValdrexFileVersion</key><string>12345678901234567890123456789012345</string>",
         "1234567890123456789012345678901"},  // cut to the module line's 32 bytes
    };
    for (const Case& c : cases) {
        Testing::TempDir dir;
        dir.MakeDirectory("X.app/Contents/MacOS");
        dir.Write("X.app/Contents/Info.plist", Plist(c.entries));
        // Room for 31 characters and the ending zero, which is why the 35 digits of the last case
        // come back as 31.
        char version[32];
        GetModuleVersion(dir.At("X.app"), nullptr, version, sizeof version);
        EXPECT_STREQ(version, c.version) << c.entries;
    }
}

TEST(ModuleBundle, WithoutABundleTheLibraryNameGivesTheVersion) {
    char version[32];
    // The version is what follows ".so." in the file name; a name without it gives "0.0.0".
    GetModuleVersion("", "/usr/lib/x86_64-linux-gnu/libz.so.1.2.13", version, sizeof version);
    EXPECT_STREQ(version, "1.2.13");
    GetModuleVersion("", "/usr/bin/program", version, sizeof version);
    EXPECT_STREQ(version, "0.0.0");
    // An unreadable Info.plist of a bundle counts as a bundle without keys.
    Testing::TempDir dir;
    dir.MakeDirectory("X.app/Contents/MacOS");
    dir.Write("X.app/Contents/Info.plist", "not a property list");
    // The library name alone would give "1". The result "0.0.0" shows that a given bundle path
    // rules it out, even when its plist cannot be read.
    GetModuleVersion(dir.At("X.app"), "/a/libz.so.1", version, sizeof version);
    EXPECT_STREQ(version, "0.0.0");
}

}  // namespace
