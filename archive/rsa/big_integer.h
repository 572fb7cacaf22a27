// Unsigned arbitrary-precision integers for the archive signature's RSA
// arithmetic, and the key-generation helpers that go with them.
//
// A number object lives on the heap (BigIntegerCreate / BigIntegerFree).
// It holds its value as 32-bit limbs, least significant first, a pool of
// 16 temporaries that its operations borrow as a stack (so exponentiation
// and division allocate nothing once the vectors have grown), and a byte
// vector that receives the pointer-returning exports.
//
// Results go into the first operand unless stated; operands may be the same
// object. There are no error results: a division by zero or a subtraction
// that would go negative must not be asked for. Imports take at most the
// bytes given; exports into a caller's buffer copy at most its capacity.
//
// Byte forms are little-endian: byte i holds bits 8i..8i+7. The minimal form
// has no most significant zero bytes (zero has no bytes). The prefixed form
// is the byte count in base 255, most significant digit first, then 0xFF,
// then the minimal bytes.
//
// Thread safety: an object, with its pool, belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Valdrex {
namespace Vellio {

struct BigInteger;

BigInteger* BigIntegerCreate();
void BigIntegerFree(BigInteger* number);

// Imports.
void BigIntegerFromBytes(BigInteger* number, const uint8_t* bytes, std::size_t length);
// Reads a prefixed form from at most `length` bytes; `consumed` (may be
// null) gets the bytes used. A count beyond the buffer takes what is there.
void BigIntegerFromPrefixedBytes(BigInteger* number, const uint8_t* bytes, std::size_t length,
                                 std::size_t* consumed);
// Multiplies by 10 and adds each character minus '0'; no validation.
void BigIntegerFromDecimal(BigInteger* number, const char* text);
void BigIntegerSetWord(BigInteger* number, uint32_t value);
void BigIntegerSetZero(BigInteger* number);
void BigIntegerSetOne(BigInteger* number);
void BigIntegerSetPowerOfTwo(BigInteger* number, uint32_t bit);

// Exports. The vector forms replace or (append) extend the vector; the
// buffer forms copy at most `capacity` bytes and give the full length; the
// pointer forms export into the object's own byte vector, valid until the
// object's next export.
void BigIntegerToBytes(const BigInteger* number, std::vector<uint8_t>* out, bool append);
void BigIntegerToBytes(const BigInteger* number, uint8_t* buffer, std::size_t capacity, std::size_t* length);
void BigIntegerToBytes(BigInteger* number, const uint8_t** out, std::size_t* length);
// Exactly `length` bytes: truncated or zero-padded.
void BigIntegerToBytesFixed(const BigInteger* number, uint8_t* buffer, std::size_t length);
void BigIntegerToPrefixedBytes(const BigInteger* number, std::vector<uint8_t>* out, bool append);
void BigIntegerToPrefixedBytes(const BigInteger* number, uint8_t* buffer, std::size_t capacity,
                               std::size_t* length);
void BigIntegerToPrefixedBytes(BigInteger* number, const uint8_t** out, std::size_t* length);
// Decimal digits, most significant first. The buffer form writes at most
// `capacity` bytes, always zero-terminated when capacity > 0, and answers
// whether every digit fitted.
void BigIntegerToDecimal(BigInteger* number, std::string* out, bool append);
bool BigIntegerToDecimal(BigInteger* number, char* buffer, std::size_t capacity);
void BigIntegerToDecimal(BigInteger* number, const char** out);

// Inspection.
void BigIntegerCopy(BigInteger* number, const BigInteger* from);
int BigIntegerCompare(const BigInteger* a, const BigInteger* b);  // -1, 0, 1
uint32_t BigIntegerBitLength(const BigInteger* number);
bool BigIntegerIsZero(const BigInteger* number);
bool BigIntegerIsOne(const BigInteger* number);
bool BigIntegerIsOdd(const BigInteger* number);
bool BigIntegerIsEven(const BigInteger* number);
uint32_t BigIntegerLowWord(const BigInteger* number);

// Arithmetic: result = a op b.
void BigIntegerAdd(BigInteger* result, const BigInteger* a, const BigInteger* b);
void BigIntegerSub(BigInteger* result, const BigInteger* a, const BigInteger* b);  // a >= b
void BigIntegerAddWord(BigInteger* result, const BigInteger* a, uint32_t b);
void BigIntegerSubWord(BigInteger* result, const BigInteger* a, uint32_t b);  // a >= b
void BigIntegerMul(BigInteger* result, const BigInteger* a, const BigInteger* b);
void BigIntegerSquare(BigInteger* result, const BigInteger* a);
void BigIntegerMulWord(BigInteger* result, const BigInteger* a, uint64_t b);

// Division (divisor not zero). Quotient and remainder must be different
// objects; either may be the dividend or the divisor.
void BigIntegerDivMod(BigInteger* quotient, BigInteger* remainder, const BigInteger* dividend,
                      const BigInteger* divisor);
void BigIntegerDiv(BigInteger* quotient, const BigInteger* dividend, const BigInteger* divisor);
void BigIntegerMod(BigInteger* remainder, const BigInteger* dividend, const BigInteger* divisor);
// quotient = dividend / divisor; answers the remainder.
uint32_t BigIntegerDivWord(BigInteger* quotient, const BigInteger* dividend, uint32_t divisor);

// Modular arithmetic (modulus not zero).
void BigIntegerModMul(BigInteger* result, const BigInteger* a, const BigInteger* b, const BigInteger* modulus);
void BigIntegerPowMod(BigInteger* result, const BigInteger* base, const BigInteger* exponent,
                      const BigInteger* modulus);
void BigIntegerPowWord(BigInteger* result, const BigInteger* a, uint32_t k);

// Bit operations. Not complements every bit below the number's bit length
// (zero stays zero).
void BigIntegerAnd(BigInteger* result, const BigInteger* a, const BigInteger* b);
void BigIntegerOr(BigInteger* result, const BigInteger* a, const BigInteger* b);
void BigIntegerXor(BigInteger* result, const BigInteger* a, const BigInteger* b);
void BigIntegerNot(BigInteger* result, const BigInteger* a);
void BigIntegerShiftLeft(BigInteger* result, const BigInteger* a, uint32_t bits);
void BigIntegerShiftRight(BigInteger* result, const BigInteger* a, uint32_t bits);

// Key-generation support.
void BigIntegerGcd(BigInteger* result, const BigInteger* a, const BigInteger* b);
// The inverse of a modulo m; false (result zero) when none exists.
bool BigIntegerModInverse(BigInteger* result, const BigInteger* a, const BigInteger* m);
// Trial division by the odd primes 3..1021, Miller-Rabin with the bases 3
// to 17, then the base-2 Fermat check. Numbers below 2 and even numbers
// (2 included) are not prime.
bool BigIntegerIsProbablePrime(BigInteger* n);
// The first probable prime p of `bits` bits (top two bits set; bits below 3
// count as 3) at or after a start derived from `start`, with gcd(p - 1,
// coprimeTo) = 1.
void BigIntegerNextPrime(BigInteger* result, const BigInteger* start, uint32_t bits, const BigInteger* coprimeTo);
// A pseudo-random number below `bound` (not zero) from a multiplicative
// generator; advances `state` (a zero state is taken as 1).
void BigIntegerRandomBelow(BigInteger* result, const BigInteger* bound, BigInteger* state);

}  // namespace Vellio
}  // namespace Valdrex
