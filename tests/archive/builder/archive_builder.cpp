#include "tests/archive/builder/archive_builder.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace ArchiveTest {

namespace {

// splitmix64 from seed "Cardhave": 1280 table words (high halves), then
// hash seed 1, hash seed 2 (also the cipher seed), the schedule constant,
// the hash table key and the block table key.
struct Values {
    std::array<uint32_t, 1285> words{};
    Values() {
        uint64_t x = 0x4361726468617665ull;
        for (uint32_t& w : words) {
            x += 0x9E3779B97F4A7C15ull;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            w = static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
        }
    }
    uint32_t row(int r, int c) const { return words[static_cast<std::size_t>(r * 256 + c)]; }
};

const Values& V() {
    static const Values v;
    return v;
}

void Put32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t FileKeyOf(const FileSpec& spec, uint64_t position, uint64_t headerOffset, uint64_t size) {
    std::size_t slash = spec.name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? spec.name : spec.name.substr(slash + 1);
    uint32_t key = TestHashName(base.c_str(), 3);
    if (spec.keyAdjusted) {
        key = (key + static_cast<uint32_t>(position) - static_cast<uint32_t>(headerOffset)) ^ static_cast<uint32_t>(size);
    }
    return key;
}

std::vector<uint8_t> ZlibBlock(const uint8_t* data, std::size_t n) {
    std::vector<uint8_t> out(compressBound(n) + 1);
    uLongf length = out.size() - 1;
    compress2(out.data() + 1, &length, data, n, 9);
    out[0] = 0x02;
    out.resize(length + 1);
    if (out.size() >= n) {
        return std::vector<uint8_t>(data, data + n);  // no gain: stored
    }
    return out;
}

}  // namespace

uint32_t TestHashName(const char* name, uint32_t type) {
    uint32_t x = V().words[1280];
    uint32_t y = V().words[1281];
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        uint32_t c = *p;
        if (c >= 'a' && c <= 'z') {
            c -= 32;
        }
        if (c == '/') {
            c = '\\';
        }
        x = (x + y) ^ V().row(static_cast<int>(type), static_cast<int>(c));
        y = c + x + 37 * y + 109;
    }
    return x;
}

void TestEncipher(uint8_t* data, std::size_t length, uint32_t key) {
    uint32_t r = V().words[1281];
    for (std::size_t i = 0; i + 4 <= length; i += 4) {
        r += V().row(4, static_cast<int>(key & 0xFF));
        const uint32_t plain = static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8) |
                               (static_cast<uint32_t>(data[i + 2]) << 16) | (static_cast<uint32_t>(data[i + 3]) << 24);
        const uint32_t c = plain ^ (key + r);
        for (int k = 0; k < 4; ++k) {
            data[i + static_cast<std::size_t>(k)] = static_cast<uint8_t>(c >> (8 * k));
        }
        key = ((~key << 19) + V().words[1282]) | (key >> 13);
        r = plain + 37 * r + 109;
    }
}

uint32_t TestHashTableKey() { return V().words[1283]; }
uint32_t TestBlockTableKey() { return V().words[1284]; }

StoredFile Builder::AddFile(const FileSpec& spec) {
    StoredFile f;
    f.position = m_bytes.size() - m_headerOffset;
    f.fileSize = spec.data.size();
    f.flags = 0x80000000u;
    if (spec.encrypt) {
        f.flags |= 0x00010000u | (spec.keyAdjusted ? 0x00020000u : 0);
    }
    const uint32_t key = spec.encrypt ? FileKeyOf(spec, f.position, m_headerOffset, f.fileSize) : 0;
    std::vector<uint8_t> stored;
    if (spec.layout == Layout::Whole) {
        stored = spec.data;
    } else if (spec.layout == Layout::SingleUnit) {
        f.flags |= 0x01000000u | 0x200u;
        stored = ZlibBlock(spec.data.data(), spec.data.size());
        if (spec.encrypt) {
            TestEncipher(stored.data(), stored.size(), key);
        }
    } else {
        f.flags |= 0x200u | (spec.checksums ? 0x04000000u : 0);
        const std::size_t s = spec.sectorSize;
        const std::size_t n = spec.data.empty() ? 0 : (spec.data.size() - 1) / s + 1;
        const std::size_t words = spec.oldTable ? n + 1 : n + 2;
        std::vector<uint8_t> table(4 * words);
        std::vector<uint8_t> body;
        std::vector<uint32_t> sums;
        for (std::size_t i = 0; i < n; ++i) {
            Put32(table, 4 * i, static_cast<uint32_t>(table.size() + body.size()));
            const std::size_t len = std::min(s, spec.data.size() - i * s);
            std::vector<uint8_t> sector = spec.zlib ? ZlibBlock(&spec.data[i * s], len)
                                                    : std::vector<uint8_t>(&spec.data[i * s], &spec.data[i * s] + len);
            // The checksum covers the deciphered stored bytes.
            uint32_t sum = static_cast<uint32_t>(adler32(0, sector.data(), static_cast<uInt>(sector.size())));
            sums.push_back(sum == 0 ? 0xFFFFFFFFu : sum);
            if (spec.encrypt) {
                TestEncipher(sector.data(), sector.size(), key + static_cast<uint32_t>(i));
            }
            body.insert(body.end(), sector.begin(), sector.end());
        }
        Put32(table, 4 * n, static_cast<uint32_t>(table.size() + body.size()));
        if (!spec.oldTable) {
            if (spec.checksums) {
                // Stored without the sparse codec: a block as long as its
                // bytes is read as stored.
                std::vector<uint8_t> packed(4 * n);
                for (std::size_t i = 0; i < n; ++i) {
                    Put32(packed, 4 * i, sums[i]);
                }
                body.insert(body.end(), packed.begin(), packed.end());
            }
            Put32(table, 4 * (n + 1), static_cast<uint32_t>(table.size() + body.size()));
        }
        if (spec.encrypt) {
            TestEncipher(table.data(), table.size(), key - 1);
        }
        stored = table;
        stored.insert(stored.end(), body.begin(), body.end());
    }
    f.storedSize = stored.size();
    m_bytes.insert(m_bytes.end(), stored.begin(), stored.end());
    return f;
}

std::vector<uint8_t> Builder::HashTableBytes(std::size_t count, const std::vector<HashSpec>& entries,
                                             bool encipher) const {
    std::vector<uint8_t> table(16 * count, 0xFF);
    for (const HashSpec& e : entries) {
        std::size_t i = TestHashName(e.name.c_str(), 0) & (count - 1);
        while (!(table[16 * i + 12] == 0xFF && table[16 * i + 13] == 0xFF && table[16 * i + 14] == 0xFF &&
                 table[16 * i + 15] == 0xFF)) {
            i = (i + 1) & (count - 1);
        }
        Put32(table, 16 * i, TestHashName(e.name.c_str(), 1));
        Put32(table, 16 * i + 4, TestHashName(e.name.c_str(), 2));
        table[16 * i + 8] = static_cast<uint8_t>(e.locale);
        table[16 * i + 9] = static_cast<uint8_t>(e.locale >> 8);
        table[16 * i + 10] = e.platform;
        table[16 * i + 11] = 0;
        Put32(table, 16 * i + 12, e.block);
    }
    if (encipher) {
        TestEncipher(table.data(), table.size(), TestHashTableKey());
    }
    return table;
}

}  // namespace ArchiveTest
