#include "streaming/transport/digest_block_walker.h"

#include "core/hash/hash_hex.h"

#include <algorithm>
#include <cstring>

namespace Valdrex {
namespace Streaming {
namespace Transport {
namespace {

constexpr uint64_t kDigestLength = 32;

}  // namespace

void DigestBlockWalker::Start(ReceiveSink* out, uint64_t total, int32_t md5size) {
    m_out = out;
    m_total = total;
    m_block = md5size > 0 ? static_cast<uint64_t>(md5size) : 0;
    m_at = 0;
    m_ok = total > 0 && m_block > 0;
    if (m_ok) BeginBlock();
}

void DigestBlockWalker::BeginBlock() {
    const uint64_t left = m_total - m_at;
    if (left == 0) return;
    // A block needs at least one data byte before its digest.
    if (left <= kDigestLength) {
        m_ok = false;
        return;
    }
    m_data = std::min(m_block, left - kDigestLength);
    m_hashed = 0;
    m_hexCount = 0;
    Hash::MD5Init(&m_md5);
}

void DigestBlockWalker::EndBlock() {
    uint8_t digest[16];
    Hash::MD5Final(&m_md5, digest);
    uint8_t expected[16];
    m_ok = m_ok && Hex::ToDigest(expected, m_hex, kDigestLength) != nullptr &&
           std::memcmp(digest, expected, sizeof digest) == 0;
    m_at += m_data + kDigestLength;
    if (m_ok) BeginBlock();
}

void DigestBlockWalker::Feed(const char* bytes, size_t length) {
    // After a mismatch the answer is known: the rest is neither hashed nor kept.
    while (length > 0 && m_ok && m_at < m_total) {
        if (m_hashed < m_data) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(length, m_data - m_hashed));
            Hash::MD5Update(&m_md5, bytes, take);
            m_out->Append(bytes, take);
            m_hashed += take;
            bytes += take;
            length -= take;
            continue;
        }
        const size_t take = std::min<size_t>(length, kDigestLength - static_cast<size_t>(m_hexCount));
        std::copy(bytes, bytes + take, m_hex + m_hexCount);
        m_hexCount += static_cast<int32_t>(take);
        bytes += take;
        length -= take;
        if (m_hexCount == static_cast<int32_t>(kDigestLength)) EndBlock();
    }
}

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex#include "core/hash/hash_hex.h"

