/*
 * Runs the path helpers on literal inputs and compares the exact results, without touching the
 * file system. Both '/' and '\' count as separators. NormalizeSeparators turns them into '/',
 * while Join, EnsureTrailingSeparator and UnifySeparators follow the first separator in the path.
 * Output that does not fit is cut short and still terminated, and the find functions return
 * pointers into the string they were given.
 */
#include "core/file/path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace Valdrex;

TEST(PathJoin, KeepsTheBaseSeparatorKind) {
    struct Case {
        const char* base;
        const char* tail;
        const char* expect;
    };
    // Exactly one separator goes between the parts, whatever the base ends or the tail begins
    // with. In the last case the base's first separator is '/', so its trailing backslash is
    // replaced. An empty or null base adds no separator, which turns "/tmp" into "tmp".
    const Case cases[] = {
        {"/Users/x", "Logs", "/Users/x/Logs"},
        {"/Users/x/", "/Logs", "/Users/x/Logs"},
        {"C:\\data", "a/b", "C:\\data\\a\\b"},
        {"", "/tmp", "tmp"},
        {nullptr, "\\\\a", "a"},
        {"/a", nullptr, "/a/"},
        {"a/b\\", "c", "a/b/c"},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_STREQ(File::Join(out, sizeof out, c.base, c.tail), c.expect) << (c.base ? c.base : "(null)");
    }
    char small[8];
    std::memset(small, 'X', sizeof small);
    // The capacity passed is 6, not the array's 8. "/abc/" and its terminator use all of it, so
    // nothing of the tail fits and the byte at index 6 must stay as it was.
    EXPECT_STREQ(File::Join(small, 6, "/abc", "defgh"), "/abc/");
    EXPECT_EQ(small[6], 'X');
    EXPECT_EQ(File::Join(nullptr, 8, "a", "b"), nullptr);
}

TEST(PathSeparators, EnsureStripNormalizeUnify) {
    struct Ensure {
        const char* path;
        std::size_t capacity;
        char separator;
        const char* expect;
    };
    // Separator 0 means take the kind from the path, or '/' if it has none. With capacity 4, "abc"
    // is already full, so its last character gives way to the separator.
    const Ensure ensure[] = {
        {"a\\b", 16, 0, "a\\b\\"}, {"a/b\\", 16, 0, "a/b/"}, {"a/b/", 16, 0, "a/b/"},
        {"", 16, 0, "/"},          {"abc", 4, 0, "ab/"},      {"ab", 16, '\\', "ab\\"},
    };
    for (const Ensure& e : ensure) {
        char buffer[16];
        std::strcpy(buffer, e.path);
        File::EnsureTrailingSeparator(buffer, e.capacity, e.separator);
        EXPECT_STREQ(buffer, e.expect) << e.path;
    }

    char strip[] = "a/b\\";
    File::StripTrailingSeparator(strip);
    EXPECT_STREQ(strip, "a/b");
    File::StripTrailingSeparator(nullptr);

    char out[16];
    EXPECT_STREQ(File::NormalizeSeparators("a\\b\\c", out, sizeof out), "a/b/c");
    EXPECT_STREQ(File::NormalizeSeparators(nullptr, out, sizeof out), "");
    EXPECT_STREQ(File::UnifySeparators("x\\y/z/w", out, sizeof out), "x\\y\\z\\w");
    EXPECT_EQ(File::UnifySeparators("x", nullptr, 4), nullptr);

    // Output that reaches the capacity exactly at a separator is terminated.
    char exact[4];
    // The filler exposes a missing terminator: "ab\" takes three bytes, and the '/' after it falls
    // on the fourth, where the terminator belongs.
    std::memset(exact, 'X', sizeof exact);
    EXPECT_STREQ(File::UnifySeparators("ab\\/cd", exact, sizeof exact), "ab\\");
    char inPlace[] = "a/b\\c";
    EXPECT_STREQ(File::UnifySeparators(inPlace, inPlace, sizeof inPlace), "a/b/c");
}

TEST(PathParts, SplitNamesAndExtensions) {
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
    };
    // The directory keeps its final separator, so directory plus name gives the path back. Split
    // returns the length of the name.
    const Case cases[] = {
        {"/a/b/c.txt", "/a/b/", "c.txt"},
        {"c.txt", "", "c.txt"},
        {"/a/b/", "/a/b/", ""},
        {"C:\\x\\y", "C:\\x\\", "y"},
    };
    for (const Case& c : cases) {
        char directory[32], name[32];
        EXPECT_EQ(File::Split(c.path, directory, sizeof directory, name, sizeof name), std::strlen(c.name));
        EXPECT_STREQ(directory, c.directory);
        EXPECT_STREQ(name, c.name);
    }
    char directory[4] = "zz", name[4] = "zz";
    EXPECT_EQ(File::Split(nullptr, directory, sizeof directory, name, sizeof name), 0u);
    EXPECT_STREQ(directory, "");
    EXPECT_STREQ(name, "");

    const char* noExt = "/a.b/c";
    // The dot belongs to a folder name, so the result is the terminator at index 6.
    EXPECT_EQ(File::FindExtension(noExt), noExt + 6);
    const char* tarGz = "x.tar.gz";
    EXPECT_EQ(File::FindExtension(tarGz), tarGz + 5);
    EXPECT_EQ(File::GetExtensionNoDot(tarGz), tarGz + 6);
    // The offset counts from the last dot: 5 + 2 is 7, while 5 + 50 is held at the terminator,
    // index 8.
    EXPECT_EQ(File::ExtensionOffset(tarGz, 2), tarGz + 7);
    EXPECT_EQ(File::ExtensionOffset(tarGz, 50), tarGz + 8) << "never past the terminator";
    EXPECT_STREQ(File::GetFileName("a\\b/c"), "c");
    EXPECT_STREQ(File::GetFileName(nullptr), "");
    EXPECT_EQ(File::GetSeparator("a\\b/c"), '\\');
    EXPECT_EQ(File::GetSeparator(nullptr), '/');
    const char* seps = "a/b\\c/d";
    EXPECT_EQ(File::FindFirstSeparator(seps, 100), seps + 1);
    // A limit of 5 covers indexes 0 to 4, which leaves out the '/' at 5 and finds the backslash at
    // 3.
    EXPECT_EQ(File::FindLastSeparator(seps, 5), seps + 3);
    EXPECT_EQ(File::FindFirstSeparator(seps, 1), nullptr);

    EXPECT_TRUE(File::HasInvalidNameChars("a:b"));
    EXPECT_TRUE(File::HasInvalidNameChars("say \"hi\""));
    EXPECT_FALSE(File::HasInvalidNameChars("back\\slash"));
    EXPECT_FALSE(File::HasInvalidNameChars(nullptr));
}

}  // namespace
