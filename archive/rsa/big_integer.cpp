#include "archive/rsa/big_integer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace Valdrex {
namespace Vellio {
namespace {

using Limbs = std::vector<uint32_t>;

// A number is limbs[base..end); only reads honour the base, every write
// leaves it 0.
struct Number {
    Limbs limbs;
    std::size_t base = 0;
};

constexpr int kPoolSize = 16;

// A normalised read-only view of some limbs.
struct View {
    const uint32_t* p;
    std::size_t n;
};

View Trim(const uint32_t* p, std::size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    return View{p, n};
}

View ViewOf(const Number& x) {
    std::size_t base = std::min(x.base, x.limbs.size());
    return Trim(x.limbs.data() + base, x.limbs.size() - base);
}

void Normalize(Limbs& x) {
    while (!x.empty() && x.back() == 0) x.pop_back();
}

}  // namespace

struct BigInteger {
    Number value;
    Number pool[kPoolSize];
    int poolUsed = 0;
    std::vector<uint8_t> exported;
};

namespace {

// Borrows a temporary from an object's pool for one scope; a pool that runs
// dry lends from the heap instead.
class Temp {
public:
    explicit Temp(BigInteger* owner) : owner_(owner) {
        if (owner_->poolUsed < kPoolSize) {
            number_ = &owner_->pool[owner_->poolUsed++];
        } else {
            spare_ = std::make_unique<Number>();
            number_ = spare_.get();
        }
        number_->limbs.clear();
        number_->base = 0;
    }
    ~Temp() {
        if (!spare_) --owner_->poolUsed;
    }
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;

    Limbs& limbs() { return number_->limbs; }
    View view() const { return ViewOf(*number_); }

private:
    BigInteger* owner_;
    Number* number_ = nullptr;
    std::unique_ptr<Number> spare_;
};

View V(const BigInteger* x) { return ViewOf(x->value); }

void Assign(BigInteger* target, Limbs& computed) {
    std::swap(target->value.limbs, computed);
    target->value.base = 0;
    Normalize(target->value.limbs);
}

void CopyView(Limbs& out, View a) { out.assign(a.p, a.p + a.n); }

int CompareViews(View a, View b) {
    if (a.n != b.n) return a.n < b.n ? -1 : 1;
    for (std::size_t i = a.n; i-- > 0;) {
        if (a.p[i] != b.p[i]) return a.p[i] < b.p[i] ? -1 : 1;
    }
    return 0;
}

void AddInto(Limbs& out, View a, View b) {
    if (a.n < b.n) std::swap(a, b);
    out.resize(a.n + 1);
    uint64_t carry = 0;
    for (std::size_t i = 0; i < a.n; ++i) {
        uint64_t sum = uint64_t{a.p[i]} + (i < b.n ? b.p[i] : 0u) + carry;
        out[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
    out[a.n] = static_cast<uint32_t>(carry);
    Normalize(out);
}

// a - b with a >= b.
void SubInto(Limbs& out, View a, View b) {
    out.resize(a.n);
    uint64_t borrow = 0;
    for (std::size_t i = 0; i < a.n; ++i) {
        uint64_t diff = uint64_t{a.p[i]} - (i < b.n ? b.p[i] : 0u) - borrow;
        out[i] = static_cast<uint32_t>(diff);
        borrow = (diff >> 63) & 1;
    }
    Normalize(out);
}

void MulInto(Limbs& out, View a, View b) {
    out.assign(a.n + b.n, 0);
    for (std::size_t i = 0; i < a.n; ++i) {
        uint64_t carry = 0;
        const uint64_t ai = a.p[i];
        for (std::size_t j = 0; j < b.n; ++j) {
            uint64_t t = ai * b.p[j] + out[i + j] + carry;
            out[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        out[i + b.n] = static_cast<uint32_t>(carry);
    }
    Normalize(out);
}

// Each cross product once, doubled by a shift, then the squares added.
void SquareInto(Limbs& out, View a) {
    out.assign(2 * a.n, 0);
    for (std::size_t i = 0; i < a.n; ++i) {
        uint64_t carry = 0;
        const uint64_t ai = a.p[i];
        for (std::size_t j = i + 1; j < a.n; ++j) {
            uint64_t t = ai * a.p[j] + out[i + j] + carry;
            out[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        out[i + a.n] = static_cast<uint32_t>(carry);
    }
    uint32_t top = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        uint32_t next = out[i] >> 31;
        out[i] = (out[i] << 1) | top;
        top = next;
    }
    uint64_t carry = 0;
    for (std::size_t i = 0; i < a.n; ++i) {
        uint64_t sq = uint64_t{a.p[i]} * a.p[i];
        uint64_t lo = uint64_t{out[2 * i]} + static_cast<uint32_t>(sq) + carry;
        out[2 * i] = static_cast<uint32_t>(lo);
        uint64_t hi = uint64_t{out[2 * i + 1]} + (sq >> 32) + (lo >> 32);
        out[2 * i + 1] = static_cast<uint32_t>(hi);
        carry = hi >> 32;
    }
    Normalize(out);
}

void MulWordInto(Limbs& out, View a, uint64_t b) {
    const uint32_t bw[2] = {static_cast<uint32_t>(b), static_cast<uint32_t>(b >> 32)};
    MulInto(out, a, Trim(bw, 2));
}

uint32_t DivWordInto(Limbs& q, View a, uint32_t d) {
    q.resize(a.n);
    uint64_t rem = 0;
    for (std::size_t i = a.n; i-- > 0;) {
        uint64_t cur = (rem << 32) | a.p[i];
        q[i] = static_cast<uint32_t>(cur / d);
        rem = cur % d;
    }
    Normalize(q);
    return static_cast<uint32_t>(rem);
}

void ShiftLeftInto(Limbs& out, View a, uint32_t bits) {
    if (a.n == 0) {
        out.clear();
        return;
    }
    const std::size_t limbs = bits / 32;
    const unsigned s = bits % 32;
    out.assign(a.n + limbs + 1, 0);
    for (std::size_t i = 0; i < a.n; ++i) {
        out[i + limbs] |= a.p[i] << s;
        if (s != 0) out[i + limbs + 1] |= a.p[i] >> (32 - s);
    }
    Normalize(out);
}

void ShiftRightInto(Limbs& out, View a, uint32_t bits) {
    const std::size_t limbs = bits / 32;
    const unsigned s = bits % 32;
    if (limbs >= a.n) {
        out.clear();
        return;
    }
    out.assign(a.n - limbs, 0);
    for (std::size_t i = limbs; i < a.n; ++i) {
        out[i - limbs] |= a.p[i] >> s;
        if (s != 0 && i > limbs) out[i - limbs - 1] |= a.p[i] << (32 - s);
    }
    Normalize(out);
}

// Long division: quotient and remainder into q and r (either may be null);
// neither may alias u or v. Borrows three temporaries from `pool`.
void DivModInto(BigInteger* pool, Limbs* q, Limbs* r, View u, View v) {
    if (CompareViews(u, v) < 0 || u.n < v.n) {
        if (q) q->clear();
        if (r) CopyView(*r, u);
        return;
    }
    if (v.n == 1) {
        Temp quotient(pool);
        uint32_t rem = DivWordInto(quotient.limbs(), u, v.p[0]);
        if (r) {
            r->assign(1, rem);
            Normalize(*r);
        }
        if (q) std::swap(*q, quotient.limbs());
        return;
    }
    const unsigned shift = static_cast<unsigned>(__builtin_clz(v.p[v.n - 1]));
    Temp un(pool), vn(pool), qn(pool);
    ShiftLeftInto(un.limbs(), u, shift);
    ShiftLeftInto(vn.limbs(), v, shift);
    Limbs& ul = un.limbs();
    const Limbs& vl = vn.limbs();
    const std::size_t n = vl.size();
    ul.resize(u.n + 1, 0);  // room for the top limb the shift may need
    const std::size_t m = ul.size() - n;
    Limbs& ql = qn.limbs();
    ql.assign(m, 0);
    const uint32_t vtop = vl[n - 1];
    for (std::size_t j = m; j-- > 0;) {
        uint32_t* w = ul.data() + j;  // the window u[j..j+n]
        uint64_t qhat;
        if (vtop == 0xFFFFFFFFu) {
            qhat = w[n];
        } else {
            uint64_t top2 = (uint64_t{w[n]} << 32) | w[n - 1];
            qhat = top2 / (uint64_t{vtop} + 1);
        }
        if (qhat != 0) {
            uint64_t carry = 0, borrow = 0;
            for (std::size_t i = 0; i < n; ++i) {
                uint64_t p = qhat * vl[i] + carry;
                carry = p >> 32;
                uint64_t d = uint64_t{w[i]} - static_cast<uint32_t>(p) - borrow;
                w[i] = static_cast<uint32_t>(d);
                borrow = (d >> 63) & 1;
            }
            w[n] = static_cast<uint32_t>(uint64_t{w[n]} - carry - borrow);
        }
        // The estimate is never too large; correct it upwards.
        for (;;) {
            View window = Trim(w, n + 1);
            if (CompareViews(window, View{vl.data(), n}) < 0) break;
            uint64_t borrow = 0;
            for (std::size_t i = 0; i <= n; ++i) {
                uint64_t d = uint64_t{w[i]} - (i < n ? vl[i] : 0u) - borrow;
                w[i] = static_cast<uint32_t>(d);
                borrow = (d >> 63) & 1;
            }
            ++qhat;
        }
        ql[j] = static_cast<uint32_t>(qhat);
    }
    if (r) ShiftRightInto(*r, Trim(ul.data(), ul.size()), shift);
    if (q) {
        Normalize(ql);
        std::swap(*q, ql);
    }
}

void ModInto(BigInteger* pool, Limbs& r, View a, View m) {
    Temp t(pool);
    DivModInto(pool, nullptr, &t.limbs(), a, m);
    std::swap(r, t.limbs());
}

void ModMulInto(BigInteger* pool, Limbs& out, View a, View b, View m) {
    Temp product(pool);
    if (a.p == b.p && a.n == b.n) {
        SquareInto(product.limbs(), a);
    } else {
        MulInto(product.limbs(), a, b);
    }
    DivModInto(pool, nullptr, &out, product.view(), m);
}

void PowModInto(BigInteger* pool, Limbs& out, View b, View e, View m) {
    if (e.n == 0) {
        out.assign(1, 1);
        if (m.n == 1 && m.p[0] == 1) out.clear();
        return;
    }
    Temp p1(pool), p2(pool), p3(pool), acc(pool), step(pool);
    DivModInto(pool, nullptr, &p1.limbs(), b, m);
    ModMulInto(pool, p2.limbs(), p1.view(), p1.view(), m);
    ModMulInto(pool, p3.limbs(), p2.view(), p1.view(), m);
    const View powers[4] = {View{nullptr, 0}, p1.view(), p2.view(), p3.view()};
    acc.limbs().assign(1, 1);
    bool started = false;
    for (std::size_t limb = e.n; limb-- > 0;) {
        const uint32_t word = e.p[limb];
        for (int shift = 30; shift >= 0; shift -= 2) {
            const unsigned digit = (word >> shift) & 3u;
            if (!started && digit == 0) continue;
            started = true;
            for (int k = 0; k < 2; ++k) {
                ModMulInto(pool, step.limbs(), acc.view(), acc.view(), m);
                std::swap(step.limbs(), acc.limbs());
            }
            if (digit != 0) {
                ModMulInto(pool, step.limbs(), acc.view(), powers[digit], m);
                std::swap(step.limbs(), acc.limbs());
            }
        }
    }
    ModInto(pool, out, acc.view(), m);
}

template <class Op>
void BitwiseInto(Limbs& out, View a, View b, Op op) {
    const std::size_t n = std::max(a.n, b.n);
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = op(i < a.n ? a.p[i] : 0u, i < b.n ? b.p[i] : 0u);
    Normalize(out);
}

uint32_t BitLengthOf(View a) {
    if (a.n == 0) return 0;
    return static_cast<uint32_t>(32 * (a.n - 1) + (32 - static_cast<unsigned>(__builtin_clz(a.p[a.n - 1]))));
}

bool IsWord(View a, uint32_t w) { return w == 0 ? a.n == 0 : (a.n == 1 && a.p[0] == w); }

void MinimalBytes(View a, std::vector<uint8_t>& out) {
    std::size_t bytes = (BitLengthOf(a) + 7) / 8;
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(a.p[i / 4] >> (8 * (i % 4))));
}

void PrefixDigits(std::size_t n, std::vector<uint8_t>& out) {
    uint8_t digits[16];
    int count = 0;
    while (n > 0) {
        digits[count++] = static_cast<uint8_t>(n % 255);
        n /= 255;
    }
    while (count > 0) out.push_back(digits[--count]);
    out.push_back(0xFF);
}

void PrefixedBytes(View a, std::vector<uint8_t>& out) {
    PrefixDigits((BitLengthOf(a) + 7) / 8, out);
    MinimalBytes(a, out);
}

void DecimalText(BigInteger* pool, View a, std::string& out) {
    if (a.n == 0) {
        out.push_back('0');
        return;
    }
    Temp rest(pool), next(pool);
    CopyView(rest.limbs(), a);
    std::string reversed;
    while (!rest.limbs().empty()) {
        uint32_t chunk = DivWordInto(next.limbs(), rest.view(), 1000000000u);
        std::swap(rest.limbs(), next.limbs());
        for (int i = 0; i < 9; ++i) {
            reversed.push_back(static_cast<char>('0' + chunk % 10));
            chunk /= 10;
            if (rest.limbs().empty() && chunk == 0) break;
        }
    }
    out.append(reversed.rbegin(), reversed.rend());
}

void CopyOut(const std::vector<uint8_t>& bytes, uint8_t* buffer, std::size_t capacity, std::size_t* length) {
    if (buffer != nullptr && capacity > 0) std::memcpy(buffer, bytes.data(), std::min(capacity, bytes.size()));
    if (length != nullptr) *length = bytes.size();
}

}  // namespace

BigInteger* BigIntegerCreate() { return new BigInteger(); }

void BigIntegerFree(BigInteger* number) { delete number; }

void BigIntegerFromBytes(BigInteger* number, const uint8_t* bytes, std::size_t length) {
    Limbs& x = number->value.limbs;
    number->value.base = 0;
    x.assign((length + 3) / 4, 0);
    for (std::size_t i = 0; i < length; ++i) x[i / 4] |= uint32_t{bytes[i]} << (8 * (i % 4));
    Normalize(x);
}

void BigIntegerFromPrefixedBytes(BigInteger* number, const uint8_t* bytes, std::size_t length,
                                 std::size_t* consumed) {
    std::size_t pos = 0;
    std::size_t count = 0;
    bool overflow = false;
    while (pos < length && bytes[pos] != 0xFF) {
        if (count > (SIZE_MAX - 254) / 255) overflow = true;
        count = overflow ? SIZE_MAX : count * 255 + bytes[pos];
        ++pos;
    }
    if (pos < length) ++pos;  // the 0xFF
    const std::size_t take = std::min(count, length - pos);
    BigIntegerFromBytes(number, bytes + pos, take);
    if (consumed != nullptr) *consumed = pos + take;
}

void BigIntegerFromDecimal(BigInteger* number, const char* text) {
    Temp acc(number), next(number);
    if (text != nullptr) {
        for (const char* c = text; *c != '\0'; ++c) {
            MulWordInto(next.limbs(), acc.view(), 10);
            const uint32_t digit = static_cast<uint32_t>(static_cast<int>(*c) - '0');
            AddInto(acc.limbs(), next.view(), Trim(&digit, 1));
        }
    }
    Assign(number, acc.limbs());
}

void BigIntegerSetWord(BigInteger* number, uint32_t value) {
    number->value.base = 0;
    number->value.limbs.assign(1, value);
    Normalize(number->value.limbs);
}

void BigIntegerSetZero(BigInteger* number) { BigIntegerSetWord(number, 0); }

void BigIntegerSetOne(BigInteger* number) { BigIntegerSetWord(number, 1); }

void BigIntegerSetPowerOfTwo(BigInteger* number, uint32_t bit) {
    number->value.base = 0;
    number->value.limbs.assign(bit / 32 + 1, 0);
    number->value.limbs.back() = 1u << (bit % 32);
}

void BigIntegerToBytes(const BigInteger* number, std::vector<uint8_t>* out, bool append) {
    if (!append) out->clear();
    MinimalBytes(V(number), *out);
}

void BigIntegerToBytes(const BigInteger* number, uint8_t* buffer, std::size_t capacity, std::size_t* length) {
    std::vector<uint8_t> bytes;
    MinimalBytes(V(number), bytes);
    CopyOut(bytes, buffer, capacity, length);
}

void BigIntegerToBytes(BigInteger* number, const uint8_t** out, std::size_t* length) {
    number->exported.clear();
    MinimalBytes(V(number), number->exported);
    *out = number->exported.data();
    *length = number->exported.size();
}

void BigIntegerToBytesFixed(const BigInteger* number, uint8_t* buffer, std::size_t length) {
    const View a = V(number);
    for (std::size_t i = 0; i < length; ++i) {
        buffer[i] = i / 4 < a.n ? static_cast<uint8_t>(a.p[i / 4] >> (8 * (i % 4))) : 0;
    }
}

void BigIntegerToPrefixedBytes(const BigInteger* number, std::vector<uint8_t>* out, bool append) {
    if (!append) out->clear();
    PrefixedBytes(V(number), *out);
}

void BigIntegerToPrefixedBytes(const BigInteger* number, uint8_t* buffer, std::size_t capacity,
                               std::size_t* length) {
    std::vector<uint8_t> bytes;
    PrefixedBytes(V(number), bytes);
    CopyOut(bytes, buffer, capacity, length);
}

void BigIntegerToPrefixedBytes(BigInteger* number, const uint8_t** out, std::size_t* length) {
    number->exported.clear();
    PrefixedBytes(V(number), number->exported);
    *out = number->exported.data();
    *length = number->exported.size();
}

void BigIntegerToDecimal(BigInteger* number, std::string* out, bool append) {
    if (!append) out->clear();
    DecimalText(number, V(number), *out);
}

bool BigIntegerToDecimal(BigInteger* number, char* buffer, std::size_t capacity) {
    std::string text;
    DecimalText(number, V(number), text);
    if (buffer == nullptr || capacity == 0) return false;
    const std::size_t n = std::min(capacity - 1, text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n == text.size();
}

void BigIntegerToDecimal(BigInteger* number, const char** out) {
    std::string text;
    DecimalText(number, V(number), text);
    number->exported.assign(text.begin(), text.end());
    number->exported.push_back(0);
    *out = reinterpret_cast<const char*>(number->exported.data());
}

void BigIntegerCopy(BigInteger* number, const BigInteger* from) {
    if (number == from) return;
    CopyView(number->value.limbs, V(from));
    number->value.base = 0;
}

int BigIntegerCompare(const BigInteger* a, const BigInteger* b) { return CompareViews(V(a), V(b)); }

uint32_t BigIntegerBitLength(const BigInteger* number) { return BitLengthOf(V(number)); }

bool BigIntegerIsZero(const BigInteger* number) { return V(number).n == 0; }

bool BigIntegerIsOne(const BigInteger* number) { return IsWord(V(number), 1); }

bool BigIntegerIsOdd(const BigInteger* number) { return (BigIntegerLowWord(number) & 1u) != 0; }

bool BigIntegerIsEven(const BigInteger* number) { return !BigIntegerIsOdd(number); }

uint32_t BigIntegerLowWord(const BigInteger* number) {
    const View a = V(number);
    return a.n == 0 ? 0 : a.p[0];
}

void BigIntegerAdd(BigInteger* result, const BigInteger* a, const BigInteger* b) {
    Temp t(result);
    AddInto(t.limbs(), V(a), V(b));
    Assign(result, t.limbs());
}

void BigIntegerSub(BigInteger* result, const BigInteger* a, const BigInteger* b) {
    Temp t(result);
    SubInto(t.limbs(), V(a), V(b));
    Assign(result, t.limbs());
}

void BigIntegerAddWord(BigInteger* result, const BigInteger* a, uint32_t b) {
    Temp t(result);
    AddInto(t.limbs(), V(a), Trim(&b, 1));
    Assign(result, t.limbs());
}

void BigIntegerSubWord(BigInteger* result, const BigInteger* a, uint32_t b) {
    Temp t(result);
    SubInto(t.limbs(), V(a), Trim(&b, 1));
    Assign(result, t.limbs());
}

void BigIntegerMul(BigInteger* result, const BigInteger* a, const BigInteger* b) {
    Temp t(result);
    MulInto(t.limbs(), V(a), V(b));
    Assign(result, t.limbs());
}

void BigIntegerSquare(BigInteger* result, const BigInteger* a) {
    Temp t(result);
    SquareInto(t.limbs(), V(a));
    Assign(result, t.limbs());
}

void BigIntegerMulWord(BigInteger* result, const BigInteger* a, uint64_t b) {
    Temp t(result);
    MulWordInto(t.limbs(), V(a), b);
    Assign(result, t.limbs());
}

void BigIntegerDivMod(BigInteger* quotient, BigInteger* remainder, const BigInteger* dividend,
                      const BigInteger* divisor) {
    BigInteger* pool = quotient != nullptr ? quotient : remainder;
    Temp q(pool), r(pool);
    DivModInto(pool, quotient ? &q.limbs() : nullptr, remainder ? &r.limbs() : nullptr, V(dividend), V(divisor));
    if (quotient) Assign(quotient, q.limbs());
    if (remainder) Assign(remainder, r.limbs());
}

void BigIntegerDiv(BigInteger* quotient, const BigInteger* dividend, const BigInteger* divisor) {
    BigIntegerDivMod(quotient, nullptr, dividend, divisor);
}

void BigIntegerMod(BigInteger* remainder, const BigInteger* dividend, const BigInteger* divisor) {
    BigIntegerDivMod(nullptr, remainder, dividend, divisor);
}

uint32_t BigIntegerDivWord(BigInteger* quotient, const BigInteger* dividend, uint32_t divisor) {
    Temp q(quotient);
    uint32_t rem = DivWordInto(q.limbs(), V(dividend), divisor);
    Assign(quotient, q.limbs());
    return rem;
}

void BigIntegerModMul(BigInteger* result, const BigInteger* a, const BigInteger* b, const BigInteger* modulus) {
    Temp t(result);
    ModMulInto(result, t.limbs(), V(a), V(b), V(modulus));
    Assign(result, t.limbs());
}

void BigIntegerPowMod(BigInteger* result, const BigInteger* base, const BigInteger* exponent,
                      const BigInteger* modulus) {
    Temp t(result);
    PowModInto(result, t.limbs(), V(base), V(exponent), V(modulus));
    Assign(result, t.limbs());
}

void BigIntegerPowWord(BigInteger* result, const BigInteger* a, uint32_t k) {
    Temp acc(result), sq(result), step(result);
    acc.limbs().assign(1, 1);
    CopyView(sq.limbs(), V(a));
    for (; k != 0; k >>= 1) {
        if (k & 1u) {
            MulInto(step.limbs(), acc.view(), sq.view());
            std::swap(step.limbs(), acc.limbs());
        }
        if (k > 1) {
            SquareInto(step.limbs(), sq.view());
            std::swap(step.limbs(), sq.limbs());
        }
    }
    Assign(result, acc.limbs());
}

void BigIntegerAnd(BigInteger* result, const BigInteger* a, const BigInteger* b) {
    Temp t(result);
    BitwiseInto(t.limbs(), V(a), V(b), [](uint32_t x, uint32_t y) { return x & y; });
    Assign(result, t.limbs());
}

void BigIntegerOr(BigInteger* result, const BigInteger* a, const BigInteger* b) {
    Temp t(result);
    BitwiseInto(t.limbs(), V(a), V(b), [](uint32_t x, uint32_t y) { return x | y; });
    Assign(result, t.limbs());
}

void BigIntegerXor(BigInteger* result, const BigInteger* a, const BigInteger* b) {
    Temp t(result);
    BitwiseInto(t.limbs(), V(a), V(b), [](uint32_t x, uint32_t y) { return x ^ y; });
    Assign(result, t.limbs());
}

void BigIntegerNot(BigInteger* result, const BigInteger* a) {
    Temp t(result);
    const View v = V(a);
    CopyView(t.limbs(), v);
    const uint32_t bits = BitLengthOf(v);
    for (uint32_t& limb : t.limbs()) limb = ~limb;
    if (bits % 32 != 0) t.limbs().back() &= (1u << (bits % 32)) - 1;
    Assign(result, t.limbs());
}

void BigIntegerShiftLeft(BigInteger* result, const BigInteger* a, uint32_t bits) {
    Temp t(result);
    ShiftLeftInto(t.limbs(), V(a), bits);
    Assign(result, t.limbs());
}

void BigIntegerShiftRight(BigInteger* result, const BigInteger* a, uint32_t bits) {
    Temp t(result);
    ShiftRightInto(t.limbs(), V(a), bits);
    Assign(result, t.limbs());
}

void BigIntegerGcd(BigInteger* result, const BigInteger* a, const BigInteger* b) {
    Temp x(result), y(result), r(result);
    CopyView(x.limbs(), V(a));
    CopyView(y.limbs(), V(b));
    while (!y.limbs().empty()) {
        DivModInto(result, nullptr, &r.limbs(), x.view(), y.view());
        std::swap(x.limbs(), y.limbs());
        std::swap(y.limbs(), r.limbs());
    }
    Assign(result, x.limbs());
}

bool BigIntegerModInverse(BigInteger* result, const BigInteger* a, const BigInteger* m) {
    // Extended Euclid keeping magnitudes only: the signs of the coefficient
    // alternate, so the parity of the step count gives the sign.
    Temp u1(result), u3(result), v1(result), v3(result), q(result), t3(result), t1(result), t2(result);
    u1.limbs().assign(1, 1);
    DivModInto(result, nullptr, &u3.limbs(), V(a), V(m));
    CopyView(v3.limbs(), V(m));
    bool negative = false;
    while (!v3.limbs().empty()) {
        DivModInto(result, &q.limbs(), &t3.limbs(), u3.view(), v3.view());
        MulInto(t2.limbs(), q.view(), v1.view());
        AddInto(t1.limbs(), t2.view(), u1.view());
        std::swap(u1.limbs(), v1.limbs());
        std::swap(v1.limbs(), t1.limbs());
        std::swap(u3.limbs(), v3.limbs());
        std::swap(v3.limbs(), t3.limbs());
        negative = !negative;
    }
    if (!IsWord(u3.view(), 1)) {
        result->value.limbs.clear();
        result->value.base = 0;
        return false;
    }
    if (negative && !u1.limbs().empty()) {
        SubInto(t1.limbs(), V(m), u1.view());
        Assign(result, t1.limbs());
    } else {
        Assign(result, u1.limbs());
    }
    return true;
}

namespace {

// The odd primes from 3 to 1021.
const uint16_t kSmallPrimes[] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,  71,  73,  79,  83,
    89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181, 191, 193, 197,
    199, 211, 223, 227, 229, 233, 239, 241, 251, 257, 263, 269, 271, 277, 281, 283, 293, 307, 311, 313, 317, 331,
    337, 347, 349, 353, 359, 367, 373, 379, 383, 389, 397, 401, 409, 419, 421, 431, 433, 439, 443, 449, 457, 461,
    463, 467, 479, 487, 491, 499, 503, 509, 521, 523, 541, 547, 557, 563, 569, 571, 577, 587, 593, 599, 601, 607,
    613, 617, 619, 631, 641, 643, 647, 653, 659, 661, 673, 677, 683, 691, 701, 709, 719, 727, 733, 739, 743, 751,
    757, 761, 769, 773, 787, 797, 809, 811, 821, 823, 827, 829, 839, 853, 857, 859, 863, 877, 881, 883, 887, 907,
    911, 919, 929, 937, 941, 947, 953, 967, 971, 977, 983, 991, 997, 1009, 1013, 1019, 1021,
};
static_assert(sizeof kSmallPrimes / sizeof kSmallPrimes[0] == 171, "171 odd primes up to 1021");

}  // namespace

bool BigIntegerIsProbablePrime(BigInteger* n) {
    const View nv = V(n);
    // Below 2 nothing is prime; n = 1 would also leave no d * 2^s to split.
    if (nv.n == 0 || IsWord(nv, 1) || (nv.p[0] & 1u) == 0) return false;
    Temp q(n), nm1(n), d(n), x(n), t(n), base(n);
    for (uint16_t prime : kSmallPrimes) {
        if (DivWordInto(q.limbs(), nv, prime) == 0) return IsWord(q.view(), 1);
    }
    const uint32_t one = 1;
    SubInto(nm1.limbs(), nv, Trim(&one, 1));
    uint32_t s = 0;
    while (((nm1.view().p[s / 32] >> (s % 32)) & 1u) == 0) ++s;
    ShiftRightInto(d.limbs(), nm1.view(), s);
    static const uint32_t kBases[] = {3, 5, 7, 11, 13, 17};
    for (uint32_t b : kBases) {
        base.limbs().assign(1, b);
        if (CompareViews(base.view(), nv) >= 0) break;
        PowModInto(n, x.limbs(), base.view(), d.view(), nv);
        if (IsWord(x.view(), 1) || CompareViews(x.view(), nm1.view()) == 0) continue;
        bool witness = true;
        for (uint32_t r = 1; r < s; ++r) {
            ModMulInto(n, t.limbs(), x.view(), x.view(), nv);
            std::swap(t.limbs(), x.limbs());
            if (CompareViews(x.view(), nm1.view()) == 0) {
                witness = false;
                break;
            }
            if (IsWord(x.view(), 1)) break;
        }
        if (witness) return false;
    }
    base.limbs().assign(1, 2);
    PowModInto(n, x.limbs(), base.view(), nv, nv);
    return IsWord(x.view(), 2);
}

void BigIntegerNextPrime(BigInteger* result, const BigInteger* start, uint32_t bits, const BigInteger* coprimeTo) {
    if (bits < 3) bits = 3;
    BigInteger* work = BigIntegerCreate();
    BigInteger* quarter = BigIntegerCreate();
    BigInteger* limit = BigIntegerCreate();
    BigInteger* pred = BigIntegerCreate();
    BigInteger* gcd = BigIntegerCreate();
    BigIntegerSetPowerOfTwo(quarter, bits - 2);
    BigIntegerMod(work, start, quarter);
    BigInteger* three = BigIntegerCreate();
    BigIntegerMulWord(three, quarter, 3);
    BigIntegerAdd(work, work, three);
    if (BigIntegerIsEven(work)) BigIntegerAddWord(work, work, 1);
    BigIntegerSetPowerOfTwo(limit, bits);
    BigIntegerSubWord(limit, limit, 2);
    const bool anyPrime = BigIntegerIsOne(coprimeTo);
    for (;;) {
        if (BigIntegerCompare(work, limit) > 0) BigIntegerSub(work, work, quarter);
        if (BigIntegerIsProbablePrime(work)) {
            if (anyPrime) break;
            BigIntegerSubWord(pred, work, 1);
            BigIntegerGcd(gcd, pred, coprimeTo);
            if (BigIntegerIsOne(gcd)) break;
        }
        BigIntegerAddWord(work, work, 2);
    }
    BigIntegerCopy(result, work);
    for (BigInteger* x : {work, quarter, limit, pred, gcd, three}) BigIntegerFree(x);
}

namespace {

// The generator: state' = state * multiplier mod (2^127 - 1), a prime.
// The multiplier is one of ours, chosen once.
const uint32_t kGeneratorMultiplier[] = {0x6c1e3a95u, 0x2b7d9f41u, 0x93a5c0e7u, 0x1f4e62d8u};

}  // namespace

void BigIntegerRandomBelow(BigInteger* result, const BigInteger* bound, BigInteger* state) {
    Temp prime(result), mult(result), acc(result), step(result), next(result);
    prime.limbs().assign(4, 0xFFFFFFFFu);
    prime.limbs()[3] = 0x7FFFFFFFu;
    mult.limbs().assign(std::begin(kGeneratorMultiplier), std::end(kGeneratorMultiplier));
    Temp s(result);
    DivModInto(result, nullptr, &s.limbs(), V(state), prime.view());
    if (s.limbs().empty()) s.limbs().assign(1, 1);
    // Gather 96 bits per step until 64 bits beyond the bound, then reduce.
    const uint32_t wanted = BitLengthOf(V(bound)) + 64;
    uint32_t have = 0;
    while (have < wanted) {
        ModMulInto(result, next.limbs(), s.view(), mult.view(), prime.view());
        std::swap(next.limbs(), s.limbs());
        const View low = Trim(s.limbs().data(), std::min<std::size_t>(3, s.limbs().size()));
        ShiftLeftInto(step.limbs(), acc.view(), 96);
        BitwiseInto(acc.limbs(), step.view(), low, [](uint32_t x, uint32_t y) { return x | y; });
        have += 96;
    }
    std::swap(state->value.limbs, s.limbs());
    state->value.base = 0;
    Normalize(state->value.limbs);
    DivModInto(result, nullptr, &step.limbs(), acc.view(), V(bound));
    Assign(result, step.limbs());
}

}  // namespace Vellio
}  // namespace Valdrex
