/*
 * Checks the RC4 stream cipher against fixed ciphertexts and with an empty key. Each vector is
 * encrypted in place over two calls on one state, compared as lowercase hex, then decrypted after
 * a fresh init.
 */
#include "core/hash/rc4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace Valdrex;

std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned loop variable keeps bytes from 0x80 up positive, so the shift yields an index
    // from 0 to 15: 0xf3 gives "f3".
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

TEST(RC4, PublishedVectorsAcrossSplitCallsAndBack) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const Case& c : cases) {
        std::string buffer = c.plain;
        Cipher::RC4State state;
        Cipher::RC4Init(&state, c.key, std::strlen(c.key));
        // Two calls continue one key stream.
        Cipher::RC4Crypt(&state, &buffer[0], 2);
        Cipher::RC4Crypt(&state, &buffer[2], buffer.size() - 2);
        EXPECT_EQ(ToHex(buffer), c.cipher) << c.key;

        // The same key stream again takes the text back.
        Cipher::RC4Init(&state, c.key, std::strlen(c.key));
        Cipher::RC4Crypt(&state, &buffer[0], buffer.size());
        EXPECT_EQ(buffer, c.plain) << c.key;
    }
}

TEST(RC4, EmptyKeyGivesTheIdentityScheduleAndNullBuffersAreIgnored) {
    Cipher::RC4State state;
    // The length of 5 comes with a null key, so the init must go by the pointer and not read five
    // bytes; the permutation then stays 0 to 255 in order.
    Cipher::RC4Init(&state, nullptr, 5);
    for (int n = 0; n < 256; ++n) ASSERT_EQ(state.permutation[n], n);
    EXPECT_EQ(state.i, 0);
    EXPECT_EQ(state.j, 0);
    Cipher::RC4Crypt(&state, nullptr, 16);
    EXPECT_EQ(state.i, 0) << "a null buffer advances nothing";
}

}  // namespace
