// A four-character code of the patch service (program "CLNT", "Agnt",
// component "Mac"): four bytes and a terminator, ordered by the bytes read
// as one big-endian 32-bit number.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

class FourCC {
public:
    FourCC();
    // The text's first four characters, the rest zero.
    explicit FourCC(const char* text);
    explicit FourCC(const std::string& text) : FourCC(text.c_str()) {}
    FourCC(char a, char b, char c, char d);

    // First character in the top byte.
    uint32_t Value() const;
    // The characters with every zero byte skipped ("Mac" for M, a, c, 0).
    std::string Text() const;

    bool operator<(const FourCC& other) const { return Value() < other.Value(); }
    bool operator==(const FourCC& other) const { return Value() == other.Value(); }
    bool operator!=(const FourCC& other) const { return Value() != other.Value(); }
    // False for a null text or one longer than four characters; otherwise
    // the characters up to the code's first zero byte are compared with
    // the text's, and the text must end there too.
    bool Equals(const char* text) const;

private:
    char bytes_[5];
};

}  // namespace Bootstrapper
