/*
 * Exercises a hash map from file names to 16-byte values through setting, reading, removing and
 * clearing. The tests watch the capacity as well as the contents, because growing, shrinking and
 * removing all have to keep the remaining names reachable. Names are compared without regard to
 * case.
 */
#include "archive/table/file_signature_map.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Valdrex::Vellio;

// Both ends of the value are filled, so a copy cut short would not compare equal.
FileSignatureMap::Value ValueOf(int i) {
    FileSignatureMap::Value v{};
    v[0] = static_cast<uint8_t>(i);
    v[15] = 0xAA;
    return v;
}

TEST(FileSignatureMap, CaseFoldedNamesShareAnEntry) {
    FileSignatureMap map;
    ASSERT_TRUE(map.Set("Data\\File.BIN", ValueOf(1)));
    // The second Set finds the folded name already there and replaces its value, so the count
    // stays at 1.
    ASSERT_TRUE(map.Set("data\\file.bin", ValueOf(2)));
    EXPECT_EQ(map.count(), 1);
    FileSignatureMap::Value v;
    ASSERT_TRUE(map.Get("DATA\\FILE.bin", &v));
    EXPECT_EQ(v, ValueOf(2));
    EXPECT_FALSE(map.Get("data/file.bin", &v));  // separators are not folded
    EXPECT_TRUE(map.Remove("data\\FILE.BIN"));
    EXPECT_FALSE(map.Remove("data\\file.bin"));
    EXPECT_FALSE(map.Get("data\\file.bin", &v));
}

// A table is filled to three quarters: 6 names fit in 8 slots and the seventh doubles it, while 12
// still fit in 16. Removing 7 of the 12 leaves 5, and the table has gone back to 8 slots.
TEST(FileSignatureMap, GrowsAndShrinksKeepingEveryName) {
    FileSignatureMap map;
    for (int i = 0; i < 6; ++i) {
        map.Set(("n" + std::to_string(i)).c_str(), ValueOf(i));
    }
    EXPECT_EQ(map.capacity(), 8);
    map.Set("n6", ValueOf(6));
    EXPECT_EQ(map.capacity(), 16);
    for (int i = 7; i < 12; ++i) {
        map.Set(("n" + std::to_string(i)).c_str(), ValueOf(i));
    }
    ASSERT_EQ(map.capacity(), 16);
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(map.Remove(("n" + std::to_string(i)).c_str()));
    }
    EXPECT_EQ(map.count(), 5);
    EXPECT_EQ(map.capacity(), 8);
    for (int i = 7; i < 12; ++i) {
        FileSignatureMap::Value v;
        ASSERT_TRUE(map.Get(("n" + std::to_string(i)).c_str(), &v)) << i;
        EXPECT_EQ(v, ValueOf(i));
    }
}

TEST(FileSignatureMap, RemovalKeepsProbeChainsIntact) {
    // Many names in a small table collide; removing any one must leave
    // every other reachable.
    for (int victim = 0; victim < 20; ++victim) {
        FileSignatureMap map;
        for (int i = 0; i < 20; ++i) {
            map.Set(("file" + std::to_string(i)).c_str(), ValueOf(i));
        }
        ASSERT_TRUE(map.Remove(("file" + std::to_string(victim)).c_str()));
        for (int i = 0; i < 20; ++i) {
            FileSignatureMap::Value v;
            EXPECT_EQ(map.Get(("file" + std::to_string(i)).c_str(), &v), i != victim) << victim << "/" << i;
        }
    }
}

// A name of 300 characters can be stored and read, but Remove refuses it, so Clear is what gets
// rid of it. Clear also gives up the slots, and Get must cope with a capacity of 0.
TEST(FileSignatureMap, LongNamesCannotBeRemovedByName) {
    FileSignatureMap map;
    const std::string name(300, 'x');
    map.Set(name.c_str(), ValueOf(1));
    FileSignatureMap::Value v;
    EXPECT_TRUE(map.Get(name.c_str(), &v));
    EXPECT_FALSE(map.Remove(name.c_str()));
    map.Clear();
    EXPECT_EQ(map.capacity(), 0);
    EXPECT_FALSE(map.Get(name.c_str(), &v));
    char text[] = "MiXeD";
    LowerCaseInPlace(text);
    EXPECT_STREQ(text, "mixed");
}

}  // namespace
