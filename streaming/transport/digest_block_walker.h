// Routes the bytes of a remote copy with block digests as they arrive: the
// data bytes go to the receive sink, the 32 hexadecimal characters behind
// each block into a small array beside it. Nothing is hashed while the
// bytes come (that runs on the receiving thread, which would then hash and
// receive one after the other): each finished block is handed to the
// fetch workers (BlockChecks), or Matched() checks every block afterwards
// on the thread that awaits the fetch. The walk is the one of VerifyMd5Blocks over a
// stream whose length is known in advance (the range asked for), so the
// answer is the same as checking the whole answer after it came.
//
// Thread safety: none; one walker belongs to one transfer. Feed runs on the
// receiving thread, Matched after the transfer's end.
#pragma once

#include "core/hash/md5.h"
#include "streaming/transport/block_checks.h"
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
    // data bytes go to `out`, and each block, once its digest is in, to
    // `checks` when there are (the sink must then never move its bytes).
    void Start(ReceiveSink* out, uint64_t total, int32_t md5size, BlockChecks* checks = nullptr);
    // The next stream bytes, never more than the total in all.
    void Feed(const char* bytes, size_t length);
    // Every byte of the total came, each block with its digest characters.
    bool Arrived() const { return m_ok && m_at == m_total; }
    // Arrived, and every block's data in the sink matches its digest
    // (hashes them now).
    bool Matched() const;
    // The digest characters routed so far (read after the transfer's end).
    const std::string& Digests() const { return m_digests; }

private:
    void BeginBlock();

    ReceiveSink* m_out = nullptr;
    BlockChecks* m_checks = nullptr;
    uint64_t m_total = 0;
    uint64_t m_block = 0;
    uint64_t m_at = 0;        // stream position of the current block
    uint64_t m_data = 0;      // data bytes of the current block
    uint64_t m_routed = 0;    // of them, routed so far
    std::string m_digests;    // 32 characters per block, in block order
    int32_t m_hexCount = 0;   // of the current block's digest
    bool m_ok = false;
};

// Hashes the blocks of data received in place while the rest is still on
// its way: the awaiting thread calls Advance with the bytes there so far,
// so that when the transfer ends only its last bytes remain to be hashed.
//
// Thread safety: one thread; the bytes below `available` must not change.
class BlockHasher {
public:
    // `length` data bytes at `data` in blocks of `md5size`.
    void Begin(const char* data, uint64_t length, int32_t md5size);
    // Hashes up to `available` bytes from the start; answers whether it
    // hashed anything.
    bool Advance(uint64_t available);
    // Every block hashed and equal to its digest in `digests` (32
    // hexadecimal characters per block).
    bool Matches(const std::string& digests);

private:
    const char* m_data = nullptr;
    uint64_t m_length = 0;
    uint64_t m_block = 0;
    uint64_t m_hashed = 0;
    Hash::MD5Context m_md5{};
    std::string m_results;  // 16 bytes per finished block
};

// Checks blocks of `md5size` bytes of `data` (the last may be shorter)
// against `digests`, 32 hexadecimal characters per block; false when their
// numbers differ, for no data, or when a digest differs.
bool CheckBlockDigests(const char* data, uint64_t length, int32_t md5size, const std::string& digests);

}  // namespace Transport
}  // namespace Streaming
}  // namespace Valdrex
