/*
 * Checks the allocation calls, with and without a leading number, and the copy and fill helpers,
 * including null pointers and a length of zero.
 */
#include "core/memory/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

namespace M = Valdrex::Memory;

TEST(Memory, AllocateZeroFillsOnRequestAndFreeToleratesNull) {
    auto* zeroed = static_cast<unsigned char*>(M::Allocate(64, M::kZeroFill));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(zeroed[i], 0);
    zeroed = static_cast<unsigned char*>(M::Reallocate(3, zeroed, 128));
    ASSERT_NE(zeroed, nullptr);
    M::Free(3, zeroed);
    M::Free(3, nullptr);
    M::Free(M::Alloc(16));
    M::Free(nullptr);
    EXPECT_TRUE(M::Register());
}

TEST(Memory, OverlappingCopiesAndFillsWithTheLengthFirst) {
    char text[] = "abcdefgh";
    // Bytes 0 to 4 move to 2 to 6, so copying upwards would read bytes it had just overwritten and
    // give "abababah".
    M::CopyOverlapSafe(text + 2, text, 5);  // forwards over itself
    EXPECT_STREQ(text, "ababcdeh");
    M::CopyOverlapSafe(text, text + 3, 5);  // backwards over itself
    EXPECT_STREQ(text, "bcdehdeh");
    M::CopyOverlapSafe(nullptr, text, 3);
    M::CopyOverlapSafe(text, nullptr, 3);

    char buffer[6] = "xxxxx";
    // The length comes before the value, unlike memset.
    M::Fill(buffer, 3, '-');
    EXPECT_STREQ(buffer, "---xx");
    M::Fill(nullptr, 3, '-');
    M::Fill(buffer, 0, '+');
    EXPECT_STREQ(buffer, "---xx");
}

}  // namespace
