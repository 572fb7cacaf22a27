/*
 * Splits a stream of data blocks, each followed by its 32 digest characters, and checks the blocks
 * against those digests. Start sets the walk up and Feed routes the bytes, with BeginBlock sizing
 * each next block; a finished block goes to the BlockChecks if there is one, otherwise Matched can
 * hash everything at the end. BlockHasher does such a check step by step on data received in
 * place, from Begin through Advance to Matches.
 */
#include "streaming/transport/digest_block_walker.h"

#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"

#include <algorithm>
#include <cstring>

namespace Valdrex {
namespace Streaming {
namespace Transport {
namespace {

constexpr uint64_t kDigestLength = 32;

bool BlockMatches(const char* data, uint64_t length, const char* hex) {
    uint8_t digest[16];
    Hash::MD5(digest, data, static_cast<size_t>(length));
    uint8_t expected[16];
    return Hex::ToDigest(expected, hex, kDigestLength) != nullptr && std::memcmp(digest, expected, 16) == 0;
}

bool CheckBlocks(const char* data, uint64_t length, uint64_t block, const char* digests, uint64_t first,
                 uint64_t last) {
    for (uint64_t k = first; k < last; ++k) {
        const uint64_t at = k * block;
        if (!BlockMatches(data + at, std::min(block, length - at), digests + k * kDigestLength)) return false;
    }
    return true;
}

}  // namespace

void DigestBlockWalker::Start(ReceiveSink* out, uint64_t total, int32_t md5size, BlockChecks* checks) {
    m_out = out;
    m_checks = checks;
    m_total = total;
    m_block = md5size > 0 ? static_cast<uint64_t>(md5size) : 0;
    m_at = 0;
    m_digests.clear();
    m_ok = total > 0 && m_block > 0;
    if (!m_ok) return;
    // Rounded up to cover a short last block: 2596 stream bytes in blocks of 1000 give 2596 / 1032
    // + 1 = 3 digests, 96 characters.
    m_digests.reserve(static_cast<size_t>((total / (m_block + kDigestLength) + 1) * kDigestLength));
    BeginBlock();
}

void DigestBlockWalker::BeginBlock() {
    const uint64_t left = m_total - m_at;
    if (left == 0) return;
    // A block needs at least one data byte before its digest.
    if (left <= kDigestLength) {
        // 1050 stream bytes in blocks of 1000 end here: 18 are left after the first block. Feed
        // then ignores the rest and Arrived stays false.
        m_ok = false;
        return;
    }
    // Of 2596 stream bytes in blocks of 1000, the third block starts at 2064; 532 are left, so it
    // has 500 data bytes.
    m_data = std::min(m_block, left - kDigestLength);
    m_routed = 0;
    m_hexCount = 0;
}

// The input may be cut anywhere, since m_routed and m_hexCount carry over between calls.
void DigestBlockWalker::Feed(const char* bytes, size_t length) {
    while (length > 0 && m_ok && m_at < m_total) {
        if (m_routed < m_data) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(length, m_data - m_routed));
            m_out->Append(bytes, take);
            m_routed += take;
            bytes += take;
            length -= take;
            continue;
        }
        const size_t take = std::min<size_t>(length, kDigestLength - static_cast<size_t>(m_hexCount));
        m_digests.append(bytes, take);
        m_hexCount += static_cast<int32_t>(take);
        bytes += take;
        length -= take;
        if (m_hexCount == static_cast<int32_t>(kDigestLength)) {
            if (m_checks && m_out->Overflowed()) {
                m_checks->Fail();
            } else if (m_checks) {
                // The block just finished is the last m_data bytes in the sink, and its digest the
                // last 32 characters routed.
                m_checks->Add(m_out->Data() + (m_out->Size() - m_data), static_cast<size_t>(m_data),
                              m_digests.data() + (m_digests.size() - kDigestLength));
            }
            m_at += m_data + kDigestLength;
            BeginBlock();
        }
    }
}

bool DigestBlockWalker::Matched() const {
    if (!Arrived() || m_out->Overflowed()) return false;
    return CheckBlockDigests(m_out->Data(), m_out->Size(), static_cast<int32_t>(m_block), m_digests);
}

void BlockHasher::Begin(const char* data, uint64_t length, int32_t md5size) {
    m_data = data;
    m_length = length;
    m_block = md5size > 0 ? static_cast<uint64_t>(md5size) : 0;
    m_hashed = 0;
    m_results.clear();
    Hash::MD5Init(&m_md5);
}

bool BlockHasher::Advance(uint64_t available) {
    available = std::min(available, m_length);
    if (m_block == 0 || available <= m_hashed) return false;
    while (m_hashed < available) {
        // The end of the block being hashed: for 2500 bytes in blocks of 1000, m_hashed 1200 gives
        // 2000, and 2000 gives 2500.
        const uint64_t blockEnd = std::min((m_hashed / m_block + 1) * m_block, m_length);
        const uint64_t take = std::min(available, blockEnd) - m_hashed;
        Hash::MD5Update(&m_md5, m_data + m_hashed, static_cast<size_t>(take));
        m_hashed += take;
        if (m_hashed == blockEnd) {
            uint8_t digest[16];
            Hash::MD5Final(&m_md5, digest);
            m_results.append(reinterpret_cast<const char*>(digest), sizeof digest);
            Hash::MD5Init(&m_md5);
        }
    }
    return true;
}

bool BlockHasher::Matches(const std::string& digests) {
    if (m_length == 0 || m_block == 0) return false;
    // Hashes whatever is left, so all m_length bytes must have arrived by now.
    Advance(m_length);
    const uint64_t blocks = m_results.size() / 16;
    if (digests.size() != blocks * kDigestLength) return false;
    for (uint64_t k = 0; k < blocks; ++k) {
        uint8_t expected[16];
        if (Hex::ToDigest(expected, digests.data() + k * kDigestLength, kDigestLength) == nullptr ||
            std::memcmp(m_results.data() + k * 16, expected, 16) != 0)
            return false;
    }
    return true;
}

bool CheckBlockDigests(const char* data, uint64_t length, int32_t md5size, const std::string& digests) {
    if (length == 0 || md5size <= 0) return false;
    const uint64_t block = static_cast<uint64_t>(md5size);
    const uint64_t blocks = (length + block - 1) / block;
    // The count must fit exactly, which also keeps CheckBlocks from reading past the digests: 2500
    // bytes in blocks of 1000 need 3, so 96 characters.
    if (digests.size() != blocks * kDigestLength) return false;
    return CheckBlocks(data, length, block, digests.data(), 0, blocks);
}

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
