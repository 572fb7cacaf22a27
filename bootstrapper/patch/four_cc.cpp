/*
 * Packs up to four characters into a zero-padded array and compares them as a number or as text.
 */
#include "bootstrapper/patch/four_cc.h"

#include <cstring>

namespace Bootstrapper {

FourCC::FourCC() { std::memset(bytes_, 0, sizeof bytes_); }

FourCC::FourCC(const char* text) : FourCC() {
    if (text == nullptr) return;
    for (int i = 0; i < 4 && text[i] != '\0'; ++i) bytes_[i] = text[i];
}

FourCC::FourCC(char a, char b, char c, char d) : bytes_{a, b, c, d, '\0'} {}

uint32_t FourCC::Value() const {
    uint32_t value = 0;
    // The unsigned cast keeps a byte of 0x80 or more from sign-extending over the higher bytes;
    // "Mac" gives 0x4D616300.
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes_[i]);
    return value;
}

std::string FourCC::Text() const {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (bytes_[i] != '\0') text += bytes_[i];
    }
    return text;
}

bool FourCC::Equals(const char* text) const {
    if (text == nullptr || std::strlen(text) > 4) return false;
    int i = 0;
    for (; i < 4 && bytes_[i] != '\0'; ++i) {
        // A text shorter than the code stops here at its terminator, before anything past it is
        // read.
        if (bytes_[i] != text[i]) return false;
    }
    // "Ma" must not equal the code "Mac", nor "Mac" the code "Ma".
    return text[i] == '\0';
}

}  // namespace Bootstrapper
