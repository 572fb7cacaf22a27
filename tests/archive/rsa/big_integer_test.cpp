/*
 * Checks the big integer functions and the RSA transform, first against fixed values and then
 * against Python's integers. Num owns one BigInteger and converts to its pointer, so tests hand it
 * straight to the functions, while hex text goes in and out through the helpers of openssl_key.h.
 * The oracle test records operations with their operands and results as text, then has a Python
 * script recompute them and compares the answers line by line. The last test signs and verifies in
 * place with fresh keys, so the machine running the tests needs both python3 and openssl.
 */
#include "archive/rsa/big_integer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/rsa/rsa_key.h"
#include "tests/archive/rsa/openssl_key.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace Valdrex::Vellio;
using Testing::HexFromLittleEndian;
using Testing::LittleEndianFromHex;

// Owns one BigInteger from creation to free. Copying is deleted because two holders of the same
// pointer would free it twice; exchanging the p members of two Nums is fine, since each pointer
// still has one owner.
struct Num {
    Num() : p(BigIntegerCreate()) {}
    explicit Num(const std::string& hex) : Num() { Set(hex); }
    ~Num() { BigIntegerFree(p); }
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;
    void Set(const std::string& hex) {
        // The conversion drops most significant zeros, so the text "0" becomes an empty vector and
        // the import gets a length of 0.
        std::vector<uint8_t> bytes = LittleEndianFromHex(hex);
        BigIntegerFromBytes(p, bytes.data(), bytes.size());
    }
    std::string Hex() const {
        std::vector<uint8_t> bytes;
        // The last argument chooses between appending (true) and replacing (false).
        BigIntegerToBytes(p, &bytes, false);
        return HexFromLittleEndian(bytes);
    }
    operator BigInteger*() const { return p; }
    BigInteger* p;
};

TEST(BigIntegerBytes, ImportExportForms) {
    Num n;
    const uint8_t bytes[] = {0x01, 0x02};
    // Bytes are least significant first, so 01 02 reads as 0x0201.
    BigIntegerFromBytes(n, bytes, 2);
    EXPECT_EQ(BigIntegerLowWord(n), 0x0201u);
    std::vector<uint8_t> out = {0xAA};
    // Appending must leave the 0xAA already in the vector in front of the two new bytes.
    BigIntegerToBytes(n, &out, true);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xAA, 0x01, 0x02}));
    uint8_t fixed[4] = {9, 9, 9, 9};
    // The fixed form fills exactly the length asked for: four bytes get zeros above the value,
    // while a length of 1 keeps just the low byte.
    BigIntegerToBytesFixed(n, fixed, 4);
    EXPECT_EQ(std::vector<uint8_t>(fixed, fixed + 4), (std::vector<uint8_t>{1, 2, 0, 0}));
    BigIntegerToBytesFixed(n, fixed, 1);
    EXPECT_EQ(fixed[0], 1);
    uint8_t small[1] = {0};
    std::size_t length = 0;
    // With too small a buffer the call still reports the full length, 2, and stores the one byte
    // that fits, so a caller can learn the size it needs.
    BigIntegerToBytes(n, small, 1, &length);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(small[0], 1);

    // Most significant zero bytes are not part of the minimal form.
    const uint8_t padded[] = {0x05, 0x00, 0x00};
    BigIntegerFromBytes(n, padded, 3);
    const uint8_t* p = nullptr;
    BigIntegerToBytes(n.p, &p, &length);
    ASSERT_EQ(length, 1u);
    EXPECT_EQ(p[0], 5);

    BigIntegerSetZero(n);
    BigIntegerToBytes(n, &out, false);
    EXPECT_TRUE(out.empty());
    // Zero has no value bytes and its count has no digits, so the terminator 0xFF stands alone.
    BigIntegerToPrefixedBytes(n, &out, false);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xFF}));
}

TEST(BigIntegerBytes, PrefixedRoundTripAndShortBuffer) {
    struct Case {
        std::size_t bytes;
        std::vector<uint8_t> prefix;
    };
    // The prefix is the byte count in base 255, most significant digit first, ended by 0xFF. A
    // digit is at most 254 and so can't be mistaken for the end. 254 fits one digit, 255 is 1 *
    // 255 + 0 and gives 1, 0, and 512 is 2 * 255 + 2 and gives 2, 2.
    const Case cases[] = {{1, {1, 0xFF}}, {254, {254, 0xFF}}, {255, {1, 0, 0xFF}}, {512, {2, 2, 0xFF}}};
    for (const Case& c : cases) {
        std::vector<uint8_t> value(c.bytes, 0x5A);
        Num n;
        BigIntegerFromBytes(n, value.data(), value.size());
        std::vector<uint8_t> out;
        BigIntegerToPrefixedBytes(n, &out, false);
        ASSERT_EQ(out.size(), c.prefix.size() + c.bytes) << c.bytes;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(c.prefix.size())), c.prefix)
            << c.bytes;
        out.push_back(0x77);  // trailing bytes are not consumed
        Num back;
        std::size_t consumed = 0;
        BigIntegerFromPrefixedBytes(back, out.data(), out.size(), &consumed);
        EXPECT_EQ(consumed, out.size() - 1) << c.bytes;
        EXPECT_EQ(BigIntegerCompare(back, n), 0) << c.bytes;
    }
    // A count beyond the buffer takes what is there.
    const uint8_t cut[] = {9, 0xFF, 0x11, 0x22};
    Num n;
    std::size_t consumed = 0;
    // The prefix promises 9 bytes but two follow. Both are taken as 0x2211, and the consumed count
    // is the whole buffer: two bytes of prefix and two of value.
    BigIntegerFromPrefixedBytes(n, cut, sizeof cut, &consumed);
    EXPECT_EQ(consumed, 4u);
    EXPECT_EQ(BigIntegerLowWord(n), 0x2211u);
}

// Lowercase hex without leading zeros, and "0" for zero, which is the form Python's '%x' prints.
// The oracle compares text, so the two must agree to the character.
std::string HexOf(uint64_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

TEST(BigIntegerArithmetic, SmallKnownValues) {
    Num a, q, r, three, e, m;
    // 2^65 is 36893488147419103232. Three times the expected quotient is 36893488147419103230,
    // which leaves the remainder 2. The dividend is wider than 64 bits, so a single machine word
    // can't hold it.
    BigIntegerSetPowerOfTwo(a, 65);
    BigIntegerSetWord(three, 3);
    BigIntegerDivMod(q, r, a, three);
    std::string text;
    BigIntegerToDecimal(q, &text, false);
    EXPECT_EQ(text, "12297829382473034410");
    EXPECT_EQ(BigIntegerLowWord(r), 2u);

    BigIntegerSetWord(a, 4);
    BigIntegerSetWord(e, 13);
    BigIntegerSetWord(m, 497);
    // 4^13 is 67108864, and 497 * 135027 is 67108419, so 445 remains.
    BigIntegerPowMod(r, a, e, m);
    EXPECT_EQ(BigIntegerLowWord(r), 445u);
    BigIntegerSetZero(e);
    // An exponent of zero must give 1, whatever the base.
    BigIntegerPowMod(r, a, e, m);
    EXPECT_TRUE(BigIntegerIsOne(r));

    // Results may land in an operand.
    BigIntegerSetWord(a, 7);
    // The same number is both operands and result: 7 * 7 is 49, then 49 + 49 is 98. A function
    // that cleared its result before reading the operands would fail here.
    BigIntegerMul(a, a, a);
    BigIntegerAdd(a, a, a);
    EXPECT_EQ(BigIntegerLowWord(a), 98u);
    // This is 2^128, so the hex form is a 1 followed by 32 zeros.
    BigIntegerFromDecimal(a, "340282366920938463463374607431768211456");
    EXPECT_EQ(a.Hex(), "100000000000000000000000000000000");
    char buffer[8];
    // A short buffer makes the call return false but still leaves a terminated string: seven
    // leading digits and the null fill the 8 bytes.
    EXPECT_FALSE(BigIntegerToDecimal(a, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "3402823");
    BigIntegerSetZero(a);
    const char* zero = nullptr;
    BigIntegerToDecimal(a.p, &zero);
    EXPECT_STREQ(zero, "0");
}

TEST(BigIntegerPrimes, TrialDivisionMillerRabinAndSearch) {
    struct Case {
        const char* decimal;
        bool prime;
    };
    // The composites are picked to defeat weak tests. 561 is 3 * 11 * 17, a Carmichael number,
    // which passes a plain Fermat test for bases coprime to it. The last entry is 2^127 + 1, which
    // 3 divides because the power is odd.
    const Case cases[] = {
        {"0", false}, {"1", false}, {"2", false}, {"3", true}, {"561", false}, {"1021", true},
        {"1031", true}, {"1033", true}, {"1035", false},
        {"3215031751", false},                          // strong pseudoprime to bases 2, 3, 5, 7
        {"170141183460469231731687303715884105727", true},  // 2^127 - 1
        {"170141183460469231731687303715884105729", false},
    };
    for (const Case& c : cases) {
        Num n;
        BigIntegerFromDecimal(n, c.decimal);
        EXPECT_EQ(BigIntegerIsProbablePrime(n), c.prime) << c.decimal;
    }

    Num start, one, p, e, pm1, g;
    // The start is 87 bits long, so it is longer than the 16 and 64 bit targets and shorter than
    // the 256 bit one. The result must have the requested length in both situations.
    BigIntegerFromDecimal(start, "123456789123456789123456789");
    BigIntegerSetOne(one);
    BigIntegerSetWord(e, 65537);
    for (uint32_t bits : {16u, 64u, 256u}) {
        BigIntegerNextPrime(p, start, bits, e);
        EXPECT_EQ(BigIntegerBitLength(p), bits);
        EXPECT_TRUE(BigIntegerIsProbablePrime(p)) << bits;
        Num top;
        // Shifting by bits - 2 leaves the two top bits, and 3 means both are set. Each prime is
        // then at least three quarters of 2^bits, so the product of two such primes is above half
        // of 2^(2 * bits) and has the full double length.
        BigIntegerShiftRight(top, p, bits - 2);
        EXPECT_EQ(BigIntegerLowWord(top), 3u) << bits;
        BigIntegerSubWord(pm1, p, 1);
        // An RSA private exponent exists only if e shares no factor with p - 1, so the search has
        // to skip primes that break this.
        BigIntegerGcd(g, pm1, e);
        EXPECT_TRUE(BigIntegerIsOne(g)) << bits;
    }
}

TEST(BigIntegerRandom, BelowTheBoundAndMoving) {
    Num bound, state, r, previous;
    BigIntegerFromDecimal(bound, "1000000007");
    BigIntegerSetZero(state);
    int differences = 0;
    for (int i = 0; i < 50; ++i) {
        BigIntegerRandomBelow(r, bound, state);
        EXPECT_LT(BigIntegerCompare(r, bound), 0);
        if (BigIntegerCompare(r, previous) != 0) ++differences;
        BigIntegerCopy(previous, r);
    }
    // A repeat of the previous value is about a one in a billion event for even draws below this
    // bound, so 45 of 50 leaves ample slack while still catching a generator that stands still.
    EXPECT_GT(differences, 45);
    BigIntegerSetPowerOfTwo(bound, 3000);
    BigIntegerRandomBelow(r, bound, state);
    // An even draw below 2^3000 falls under 2^2900 with a chance of 2^-100, so a shorter result
    // means that the high part was not filled.
    EXPECT_GT(BigIntegerBitLength(r), 2900u);
}

// Every operation on random operands of 1 to 4,096 bits, checked against
// Python's integers.
TEST(BigIntegerOracle, MatchesPythonOnRandomOperands) {
    // The fixed seed makes a failure repeatable on the same standard library. Another library may
    // turn the same generator output into different bit lengths.
    std::mt19937_64 rng(0xC0DE5EEDu);
    auto randomHex = [&](uint32_t maxBits) {
        std::uniform_int_distribution<uint32_t> bitsDist(1, maxBits);
        const uint32_t bits = bitsDist(rng);
        std::string hex;
        const uint32_t digits = (bits + 3) / 4;
        for (uint32_t i = 0; i < digits; ++i) hex.push_back("0123456789abcdef"[rng() % 16]);
        const uint32_t topBits = bits - 4 * (digits - 1);
        // Sets the highest of the topBits bits and randomizes those below it, so the number has
        // exactly `bits` bits and is never zero. For 10 bits there are 3 digits and topBits is 2,
        // so the first digit is 2 or 3.
        hex[0] = "0123456789abcdef"[(1u << (topBits - 1)) | (static_cast<uint32_t>(rng()) & ((1u << (topBits - 1)) - 1))];
        return hex;
    };

    struct Line {
        std::string op;
        std::vector<std::string> args;
        std::string got;
    };
    std::vector<Line> lines;
    Num a, b, m, r, q;
    for (int i = 0; i < 400; ++i) {
        a.Set(randomHex(4096));
        b.Set(randomHex(4096));
        // Keeps a >= b so that the subtraction can't go negative. Only the pointers change places,
        // which moves ownership along with them.
        if (BigIntegerCompare(a, b) < 0) std::swap(a.p, b.p);
        const uint32_t shift = static_cast<uint32_t>(rng() % 300);
        // The low bit is forced on because this word is also used as a divisor and must not be
        // zero.
        const uint32_t word = static_cast<uint32_t>(rng()) | 1u;
        const uint64_t wide = rng();
        // Operands and result are turned into text at the call, so r and q can be reused by the
        // next operation.
        auto add = [&](const char* op, std::vector<std::string> args, std::string got) {
            lines.push_back(Line{op, std::move(args), std::move(got)});
        };
        BigIntegerAdd(r, a, b);
        add("add", {a.Hex(), b.Hex()}, r.Hex());
        BigIntegerSub(r, a, b);
        add("sub", {a.Hex(), b.Hex()}, r.Hex());
        BigIntegerMul(r, a, b);
        add("mul", {a.Hex(), b.Hex()}, r.Hex());
        BigIntegerSquare(r, a);
        // Squaring is recorded as "mul" with a given twice, so Python computes it by plain
        // multiplication.
        add("mul", {a.Hex(), a.Hex()}, r.Hex());
        BigIntegerDivMod(q, r, a, b);
        add("divmod", {a.Hex(), b.Hex()}, q.Hex() + " " + r.Hex());
        BigIntegerGcd(r, a, b);
        add("gcd", {a.Hex(), b.Hex()}, r.Hex());
        // An inverse exists only when the two numbers are coprime. The script prints "none"
        // otherwise, so the returned flag is checked as well as the value.
        const bool invertible = BigIntegerModInverse(r, b, a);
        add("inverse", {b.Hex(), a.Hex()}, invertible ? r.Hex() : "none");
        BigIntegerShiftLeft(r, a, shift);
        add("shl", {a.Hex(), std::to_string(shift)}, r.Hex());
        BigIntegerShiftRight(r, a, shift);
        add("shr", {a.Hex(), std::to_string(shift)}, r.Hex());
        BigIntegerAnd(r, a, b);
        add("and", {a.Hex(), b.Hex()}, r.Hex());
        BigIntegerOr(r, a, b);
        add("or", {a.Hex(), b.Hex()}, r.Hex());
        BigIntegerXor(r, a, b);
        add("xor", {a.Hex(), b.Hex()}, r.Hex());
        // The complement covers just the bits up to the operand's own length, and the script does
        // the same with its mask: 101 in binary becomes 010.
        BigIntegerNot(r, a);
        add("not", {a.Hex()}, r.Hex());
        BigIntegerMulWord(r, a, wide);
        add("mul", {a.Hex(), HexOf(wide)}, r.Hex());
        const uint32_t rem = BigIntegerDivWord(q, a, word);
        add("divmod", {a.Hex(), HexOf(word)}, q.Hex() + " " + HexOf(rem));
        BigIntegerAddWord(r, a, word);
        add("add", {a.Hex(), HexOf(word)}, r.Hex());
        std::string decimal;
        BigIntegerToDecimal(a, &decimal, false);
        add("dec", {a.Hex()}, decimal);
        BigIntegerFromDecimal(r, decimal.c_str());
        // Here the roles are turned round: the number parsed back from decimal is the operand and
        // a is the recorded result, so Python's r * 1 matches only if the decimal round trip kept
        // the value.
        add("mul", {r.Hex(), "1"}, a.Hex());
        // Modular powers with exponents of up to 4,096 bits are slow, so they run in 40 of the 400
        // rounds.
        if (i % 10 == 0) {
            m.Set(randomHex(2048));
            // The random value is at least 1, so adding 1 keeps the modulus at 2 or more.
            BigIntegerAddWord(m, m, 1);
            BigIntegerPowMod(r, a, b, m);
            add("powmod", {a.Hex(), b.Hex(), m.Hex()}, r.Hex());
            BigIntegerModMul(r, a, b, m);
            add("modmul", {a.Hex(), b.Hex(), m.Hex()}, r.Hex());
            // Powers run from 0 to 8, which includes the case where the result is 1.
            const uint32_t k = static_cast<uint32_t>(rng() % 9);
            BigIntegerPowWord(r, b, k);
            add("pow", {b.Hex(), HexOf(k)}, r.Hex());
        }
    }

    Testing::TempDir dir("hcy-bigint");
    const std::string input = dir.At("cases.txt");
    {
        // The enclosing block closes the stream, which flushes the cases to disk before Python
        // opens the file.
        std::ofstream out(input);
        for (const Line& line : lines) {
            out << line.op;
            for (const std::string& arg : line.args) out << ' ' << arg;
            out << '\n';
        }
    }
    // Operands are hex but for the decimal shift counts.
    const std::string script = dir.Write("oracle.py",
        "import sys, math\n"
        "def h(x):\n"
        "    return '%x' % x\n"
        "for line in open(sys.argv[1]):\n"
        "    f = line.split(); op = f[0]\n"
        "    if op in ('shl', 'shr'):\n"
        "        a = int(f[1], 16); s = int(f[2])\n"
        "        print(h(a << s if op == 'shl' else a >> s)); continue\n"
        "    if op == 'dec':\n"
        "        print(int(f[1], 16)); continue\n"
        "    if op == 'not':\n"
        "        a = int(f[1], 16); print(h(a ^ ((1 << a.bit_length()) - 1))); continue\n"
        "    a = int(f[1], 16)\n"
        "    b = int(f[2], 16)\n"
        "    if op == 'add': print(h(a + b))\n"
        "    elif op == 'sub': print(h(a - b))\n"
        "    elif op == 'mul': print(h(a * b))\n"
        "    elif op == 'divmod':\n"
        "        print(h(a // b) + ' ' + h(a % b))\n"
        "    elif op == 'gcd': print(h(math.gcd(a, b)))\n"
        "    elif op == 'pow': print(h(a ** b))\n"
        "    elif op == 'inverse':\n"
        "        print(h(pow(a, -1, b)) if math.gcd(a, b) == 1 else 'none')\n"
        "    elif op == 'and': print(h(a & b))\n"
        "    elif op == 'or': print(h(a | b))\n"
        "    elif op == 'xor': print(h(a ^ b))\n"
        "    elif op == 'powmod': print(h(pow(a, b, int(f[3], 16))))\n"
        "    elif op == 'modmul': print(h(a * b % int(f[3], 16)))\n");
    // A script that stops with an error makes RunCommand throw, so a crash in Python fails the
    // test instead of passing for missing answers.
    const std::string answers = Testing::RunCommand("python3 '" + script + "' '" + input + "'");
    std::istringstream in(answers);
    std::string expected;
    std::size_t checked = 0;
    for (const Line& line : lines) {
        // Answers are matched to cases by position alone, so the script has to print exactly one
        // line per case, in order.
        ASSERT_TRUE(std::getline(in, expected)) << "python gave fewer answers than cases";
        EXPECT_EQ(line.got, expected) << line.op << " " << line.args[0].substr(0, 16) << "...";
        ++checked;
    }
    EXPECT_EQ(checked, lines.size());
}

TEST(RsaTransform, ExponentOneAndSignThenVerifyWithOpensslKeys) {
    RsaKey key;
    const uint8_t modulus[] = {0xFB, 0xFF, 0xFF, 0x7F};
    const uint8_t one[] = {1};
    // The modulus is 0x7FFFFFFB and the buffer holds 0x01563412, which is smaller, so raising it
    // to the power 1 must give it back unchanged.
    RsaLoadKey(&key, modulus, sizeof modulus, one, 1);
    uint8_t buffer[4] = {0x12, 0x34, 0x56, 0x01};
    RsaTransform(&key, buffer, sizeof buffer);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x01}));

    for (int bits : {1024, 2048}) {
        const Testing::RsaKeyBytes pair = Testing::MakeOpensslKey(bits);
        ASSERT_EQ(pair.modulus.size(), static_cast<std::size_t>(bits / 8));
        std::vector<uint8_t> message(pair.modulus.size(), 0);
        // The last byte, the most significant one, stays zero. That keeps the message below the
        // modulus, which a round trip needs because the transform yields values reduced by the
        // modulus.
        for (std::size_t i = 0; i + 1 < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + 3);
        std::vector<uint8_t> signature = message;
        RsaKey priv, pub;
        RsaLoadKey(&priv, pair.modulus.data(), pair.modulus.size(), pair.privateExponent.data(),
                   pair.privateExponent.size());
        RsaLoadKey(&pub, pair.modulus.data(), pair.modulus.size(), pair.publicExponent.data(),
                   pair.publicExponent.size());
        RsaTransform(&priv, signature.data(), signature.size());
        // Without this check a transform that did nothing would pass the round trip below.
        EXPECT_NE(signature, message) << bits;
        RsaTransform(&pub, signature.data(), signature.size());
        EXPECT_EQ(signature, message) << bits;
    }
}

}  // namespace
