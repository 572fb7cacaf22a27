// Test RSA keys made by the `openssl` command at test time, as little-endian
// byte vectors (the archive library's byte order).
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace Testing {

// The vectors carry no most significant zeros, so modulus.size() is the true key length, 128 bytes
// for a 1024 bit key.
struct RsaKeyBytes {
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> publicExponent;
    std::vector<uint8_t> privateExponent;
};

// Runs the command through the shell and returns its standard output. Standard error isn't
// captured, and paths placed in the command need their own quotes.
inline std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Any status but 0 throws, so callers never work on the output of a command that failed.
    if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
    return out;
}

// Big-endian hex digits (any separators skipped) to little-endian bytes
// without most significant zeros.
inline std::vector<uint8_t> LittleEndianFromHex(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    // Digits are taken in pairs from the end, so an odd count needs a zero in front: "abc" becomes
    // "0abc" and gives BC, 0A.
    if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
    std::vector<uint8_t> bytes;
    for (std::size_t i = digits.size(); i >= 2; i -= 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i - 2, 2), nullptr, 16)));
    }
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
    return bytes;
}

inline std::string HexFromLittleEndian(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 15]);
    }
    // An empty vector and one of zeros both give "0", as Python prints zero.
    std::size_t start = hex.find_first_not_of('0');
    return start == std::string::npos ? "0" : hex.substr(start);
}

// A fresh key of `bits` bits from `openssl genrsa`.
inline RsaKeyBytes MakeOpensslKey(int bits) {
    TempDir dir("hcy-rsa");
    const std::string pem = dir.At("key.pem");
    RunCommand("openssl genrsa -out '" + pem + "' " + std::to_string(bits) + " 2>/dev/null");
    const std::string text = RunCommand("openssl rsa -in '" + pem + "' -text -noout 2>/dev/null");
    // Sections: a name line ending in ':' followed by indented hex lines.
    auto section = [&](const std::string& name) {
        std::istringstream in(text);
        std::string line, hex;
        bool inside = false;
        while (std::getline(in, line)) {
            if (inside) {
                // A line that isn't indented starts the next section and ends this one. The colons
                // and spaces gathered with the digits are skipped by LittleEndianFromHex, and the
                // zero byte openssl prints before a modulus with its top bit set is dropped there
                // too.
                if (line.empty() || (line[0] != ' ' && line[0] != '\t')) break;
                hex += line;
            } else if (line == name + ":") {
                inside = true;
            }
        }
        if (hex.empty()) throw std::runtime_error("no " + name + " in openssl's key text");
        return LittleEndianFromHex(hex);
    };
    RsaKeyBytes key;
    key.modulus = section("modulus");
    key.privateExponent = section("privateExponent");
    // openssl prints this exponent on its name line, where section() can't find it, so the bytes
    // are fixed here and the text is checked for the same number below.
    key.publicExponent = {0x01, 0x00, 0x01};  // genrsa's default, 65537
    if (text.find("publicExponent: 65537") == std::string::npos) {
        throw std::runtime_error("openssl made a key with another public exponent");
    }
    return key;
}

}  // namespace Testing
