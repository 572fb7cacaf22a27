/*
 * Checks the containers that keep short contents inside the object and move longer ones to the
 * heap, and the shared string whose copies count references to one block. The tests resize or
 * re-initialise an object across its inline limit and then look at both the contents and where
 * they are stored. Reading from an object's own storage while that storage is being replaced gets
 * a test of its own.
 */
#include "core/string/small_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Valdrex;

// The limit of 300 includes the terminator: 299 characters still fit inline, while 300 characters
// need 301 bytes and go to the heap.
TEST(SmallString, InlineUpTo300BytesThenHeap) {
    SmallString s;
    s.Init(std::string(299, 'a').c_str());
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(s.Size(), 300u);
    s.Init(std::string(300, 'b').c_str());
    EXPECT_FALSE(s.IsInline());
    EXPECT_EQ(s.Size(), 301u);
    // The temporary passed to Init is gone by now, so this text can come only from the string's
    // own copy.
    EXPECT_EQ(std::string(s.Text()), std::string(300, 'b'));
    SmallString copy(s);
    EXPECT_STREQ(copy.Text(), s.Text());
    s.Init(nullptr);
    EXPECT_TRUE(s.IsInline());
    EXPECT_STREQ(s.Text(), "");
    EXPECT_EQ(s.Size(), 1u);
}

// Re-initialising from the string's own text must read it before the old
// storage goes (heap to heap, and heap back to inline).
TEST(SmallBuffers, ReinitialiseFromOwnText) {
    const std::string longText = std::string(350, 'x') + "tail";
    SmallString s(longText.c_str());
    ASSERT_FALSE(s.IsInline());
    s.Init(s.Text());
    EXPECT_EQ(std::string(s.Text()), longText);
    // The text has 354 characters, so from offset 340 there are 14 left: ten x and "tail". They
    // fit inline while their source is still the heap block.
    s.Init(s.Text() + 340);
    EXPECT_TRUE(s.IsInline());
    EXPECT_STREQ(s.Text(), "xxxxxxxxxxtail");

    std::u16string units(400, u'w');
    SmallWideString w;
    w.Init(units.c_str(), units.size() + 1);
    ASSERT_FALSE(w.IsInline());
    w.Init(w.Units(), w.Count());
    EXPECT_EQ(std::u16string(w.Units()), units);
    // Ten units and the terminator remain from offset 390; the count passed to Init includes the
    // terminator.
    w.Init(w.Units() + 390, 11);
    EXPECT_TRUE(w.IsInline());
    EXPECT_EQ(std::u16string(w.Units()), std::u16string(10, u'w'));

    SharedString shared("own text");
    shared.Assign(shared.Text());
    EXPECT_STREQ(shared.Text(), "own text");
    EXPECT_EQ(shared.UseCount(), 1u);
}

TEST(InlineArray, MovesBetweenInlineAndHeapKeepingElements) {
    InlineArray<uint8_t, 1024> a;
    a.Resize(10);
    for (uint8_t i = 0; i < 10; ++i) a[i] = static_cast<uint8_t>(i + 1);
    a.Resize(2000);
    EXPECT_FALSE(a.IsInline());
    for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(a[i], i + 1);
    // Fills up to index 99, the last element that survives the later shrink to 100.
    for (std::size_t i = 10; i < 100; ++i) a[i] = static_cast<uint8_t>(i);
    const uint8_t* heap = a.Data();
    a.Resize(2000);
    EXPECT_EQ(a.Data(), heap) << "same count keeps the block";
    a.Resize(100);
    EXPECT_TRUE(a.IsInline());
    EXPECT_EQ(a.Count(), 100u);
    for (std::size_t i = 10; i < 100; ++i) EXPECT_EQ(a[i], i);

    InlineBlockArray blocks;
    blocks.Resize(3);
    blocks[2].bytes[15] = 7;
    InlineBlockArray copy(blocks);
    EXPECT_EQ(copy[2].bytes[15], 7);

    HeapArray<int> h;
    // An array with no elements has a null data pointer, both before the first Resize and after
    // Resize(0).
    EXPECT_EQ(h.Data(), nullptr);
    h.Resize(3);
    h.Data()[2] = 5;
    h.Resize(5);
    EXPECT_EQ(h.Data()[2], 5);
    h.Resize(0);
    EXPECT_EQ(h.Data(), nullptr);
}

TEST(SharedString, CopiesShareOneBlock) {
    SharedString a("hello");
    ASSERT_TRUE(a.HasBlock());
    {
        SharedString b(a);
        SharedString c;
        c = b;
        EXPECT_EQ(a.UseCount(), 3u);
        EXPECT_EQ(c.Text(), a.Text());
        SharedString& self = c;
        // Assigning a copy to itself must neither add nor drop a reference.
        c = self;
        EXPECT_EQ(a.UseCount(), 3u);
    }
    EXPECT_EQ(a.UseCount(), 1u);
    EXPECT_EQ(a.Length(), 5u);
    a.Release();  // the last copy: ASan reports a leak otherwise
    EXPECT_FALSE(a.HasBlock());
    EXPECT_STREQ(a.Text(), "");

    const char* owned = "elsewhere";
    SharedString w;
    // Wrap keeps the given pointer without making a block, so copies carry the same address and
    // there is nothing to count or free.
    w.Wrap(owned);
    SharedString wc(w);
    EXPECT_EQ(wc.Text(), owned);
    EXPECT_FALSE(wc.HasBlock());
    wc.Release();
    EXPECT_EQ(w.Text(), owned);
}

TEST(SmallWideString, FromUtf8) {
    SmallWideString w;
    w.InitFromUTF8("h\xC3\xA9!");
    // The count follows the source bytes, not the units: 'h', two bytes for the accented letter,
    // '!' and the terminator make 5, though only four units carry the text.
    EXPECT_EQ(w.Count(), 5u);
    EXPECT_EQ(w.Units()[0], u'h');
    EXPECT_EQ(w.Units()[1], u'\u00E9');
    EXPECT_EQ(w.Units()[2], u'!');
    EXPECT_EQ(w.Units()[3], 0);
    w.InitFromUTF8(std::string(400, 'x').c_str());
    EXPECT_FALSE(w.IsInline());
    EXPECT_EQ(w.Units()[399], u'x');
    EXPECT_EQ(w.Units()[400], 0);
}

}  // namespace
