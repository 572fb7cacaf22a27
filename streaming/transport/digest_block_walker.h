// Checks the block digests of a remote copy while its bytes arrive: data
// bytes are hashed and appended to the receive string as they come, the 32
// hexadecimal characters behind each block are compared with the block's
// MD5, and only the data reaches the sink. The walk is the one of
// VerifyMd5Blocks over a stream whose length is known in advance (the range
// asked for), so the answer is the same as checking the whole answer after
// it came, without a second pass over it and with the hashing done while
// the rest is still on its way.
//
// Thread safety: none; one walker belongs to one transfer.
#pragma once

#include "core/hash/md5.h"
#include "streaming/transport/receive_sink.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Valdrex {
namespace Streaming {
namespace Transport {

class DigestBlockWalker {
public:
    // A walk over `total` stream bytes in blocks of `md5size` data bytes;
    // data bytes go to `out`.
    void Start(ReceiveSink* out, uint64_t total, int32_t md5size);
    // The next stream bytes, never more than the total in all.
    void Feed(const char* bytes, size_t length);
    // True when every byte of the total came and every block matched.
    bool Matched() const { return m_ok && m_at == m_total; }

private:
    void BeginBlock();
    void EndBlock();

    ReceiveSink* m_out = nullptr;
    uint64_t m_total = 0;
    uint64_t m_block = 0;
    uint64_t m_at = 0;        // stream position of the current block
    uint64_t m_data = 0;      // data bytes of the current block
    uint64_t m_hashed = 0;    // of them, hashed so far
    char m_hex[32] = {};
    int32_t m_hexCount = 0;
    bool m_ok = false;
    Hash::MD5Context m_md5{};
};

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
