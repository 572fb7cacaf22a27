/*
 * Lays out whole archive images in memory, with a name hash and cipher that both draw on one
 * generated word table. BuildArchive reserves header room, lets Builder::AddFile append each file,
 * and turns the returned StoredFile records into the hash, block and optional HET and BET tables.
 * The order matters: files come before tables, and the header is filled last because it holds the
 * tables' positions, sizes and MD5s. Positions count from the archive header, not from the start
 * of the buffer.
 */
#include "tests/archive/builder/archive_builder.h"

#include "core/hash/hash_lookup.h"
#include "core/hash/md5.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace ArchiveTest {

namespace {

// splitmix64 from seed "Cardhave": 1280 table words (high halves), then
// hash seed 1, hash seed 2 (also the cipher seed), the schedule constant,
// the hash table key and the block table key.
struct Values {
    // Words 1280 to 1284 are read by index further down, so inserting or reordering a word changes
    // the hashes, the cipher and the table keys together.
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
    // Five rows of 256 words. Rows 0 to 3 serve the name hash, one per hash type, and row 4 serves
    // the cipher; row(4, 255) is word 1279, the last before the seeds.
    uint32_t row(int r, int c) const { return words[static_cast<std::size_t>(r * 256 + c)]; }
};

// Built on the first call, so it does not depend on the order in which static objects are
// initialised.
const Values& V() {
    static const Values v;
    return v;
}

// Overwrites four bytes, lowest first, whatever the host's byte order. It does not grow `out`,
// which must already reach at + 4.
void Put32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The key comes from the base name alone: "dir/a.txt" and "a.txt" hash to the same value before
// any adjustment.
uint32_t FileKeyOf(const FileSpec& spec, uint64_t position, uint64_t headerOffset, uint64_t size) {
    std::size_t slash = spec.name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? spec.name : spec.name.substr(slash + 1);
    uint32_t key = TestHashName(base.c_str(), 3);
    if (spec.keyAdjusted) {
        key = (key + static_cast<uint32_t>(position) - static_cast<uint32_t>(headerOffset)) ^ static_cast<uint32_t>(size);
    }
    return key;
}

// A reader tells the two results apart by length: a block shorter than its `n` source bytes starts
// with the mask byte, one of exactly `n` bytes is raw. Empty input gives an empty block.
std::vector<uint8_t> ZlibBlock(const uint8_t* data, std::size_t n) {
    std::vector<uint8_t> out(compressBound(n) + 1);
    // In: the room behind the mask byte. Out: the compressed length.
    uLongf length = out.size() - 1;
    compress2(out.data() + 1, &length, data, n, 9);
    out[0] = 0x02;
    out.resize(length + 1);
    // The mask byte counts too: 100 bytes that compress to 99 would take 100 with the mask, so
    // they stay raw.
    if (out.size() >= n) {
        return std::vector<uint8_t>(data, data + n);  // no gain: stored
    }
    return out;
}

// With a chunk size, the MD5 of each chunk of `bytes`, appended to `out`.
void AppendChunkMd5s(std::vector<uint8_t>* out, const std::vector<uint8_t>& bytes, uint32_t chunkSize) {
    // The last chunk may be short: 10 bytes with a chunk size of 4 give digests over 4, 4 and 2
    // bytes. A chunk size of 0 appends nothing. `out` must not be the vector `bytes` refers to,
    // since it grows during the loop.
    for (std::size_t at = 0; chunkSize > 0 && at < bytes.size(); at += chunkSize) {
        uint8_t digest[16];
        Valdrex::Hash::MD5(digest, bytes.data() + at, std::min<std::size_t>(chunkSize, bytes.size() - at));
        out->insert(out->end(), digest, digest + 16);
    }
}

}  // namespace

// `type` picks the table row: 0 gives the start slot in the hash table, 1 and 2 the two check
// values stored there, 3 the file key. ASCII case and slash direction do not matter, so "a/B" and
// "A\b" hash alike.
uint32_t TestHashName(const char* name, uint32_t type) {
    uint32_t x = V().words[1280];
    uint32_t y = V().words[1281];
    // Read as unsigned, so bytes from 0x80 up give a column of 128 to 255 rather than a negative
    // one.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        uint32_t c = *p;
        if (c >= 'a' && c <= 'z') {
            c -= 32;
        }
        if (c == '/') {
            c = '\\';
        }
        x = (x + y) ^ V().row(static_cast<int>(type), static_cast<int>(c));
        // Uses the `x` just updated, so these two lines cannot be swapped.
        y = c + x + 37 * y + 109;
    }
    return x;
}

// Works in place on whole 32-bit words; a tail of one to three bytes stays plain. Of 10 bytes, the
// first 8 are enciphered.
void TestEncipher(uint8_t* data, std::size_t length, uint32_t key) {
    uint32_t r = V().words[1281];
    for (std::size_t i = 0; i + 4 <= length; i += 4) {
        // Row 4 is indexed by the low byte of the current key, before the key moves on below.
        r += V().row(4, static_cast<int>(key & 0xFF));
        const uint32_t plain = static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8) |
                               (static_cast<uint32_t>(data[i + 2]) << 16) | (static_cast<uint32_t>(data[i + 3]) << 24);
        const uint32_t c = plain ^ (key + r);
        for (int k = 0; k < 4; ++k) {
            data[i + static_cast<std::size_t>(k)] = static_cast<uint8_t>(c >> (8 * k));
        }
        key = ((~key << 19) + V().words[1282]) | (key >> 13);
        // The plain word feeds the running value, so each word's cipher depends on the plain words
        // before it. A reader has to recover them in order from the start of the block.
        r = plain + 37 * r + 109;
    }
}

// Also the key for the HET data; the block table key likewise serves the BET data.
uint32_t TestHashTableKey() { return V().words[1283]; }
uint32_t TestBlockTableKey() { return V().words[1284]; }

// Appends the file to the buffer and returns what its block table entry needs. The caller must
// keep the records in the order of the calls, since hash entries refer to files by that index.
StoredFile Builder::AddFile(const FileSpec& spec) {
    StoredFile f;
    // Taken before anything is appended. With the header at 512 and 720 bytes in the buffer, the
    // position is 208.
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
        // One compressed block for the whole file, whatever spec.zlib says.
        f.flags |= 0x01000000u | 0x200u;
        stored = ZlibBlock(spec.data.data(), spec.data.size());
        if (spec.encrypt) {
            TestEncipher(stored.data(), stored.size(), key);
        }
    } else {
        f.flags |= 0x200u | (spec.checksums ? 0x04000000u : 0);
        const std::size_t s = spec.sectorSize;
        // Rounds up: with 4096-byte sectors, 4096 bytes make one sector and 4097 make two. Empty
        // data is handled apart because size() - 1 would wrap.
        const std::size_t n = spec.data.empty() ? 0 : (spec.data.size() - 1) / s + 1;
        // One word for each sector's start and one for the end of the last; the newer form adds
        // one for the end of the checksum block.
        const std::size_t words = spec.oldTable ? n + 1 : n + 2;
        std::vector<uint8_t> table(4 * words);
        std::vector<uint8_t> body;
        std::vector<uint32_t> sums;
        for (std::size_t i = 0; i < n; ++i) {
            // Offsets count from the start of this table. Two sectors in the newer form need 4
            // words, so the first offset is 16.
            Put32(table, 4 * i, static_cast<uint32_t>(table.size() + body.size()));
            const std::size_t len = std::min(s, spec.data.size() - i * s);
            std::vector<uint8_t> sector = spec.zlib ? ZlibBlock(&spec.data[i * s], len)
                                                    : std::vector<uint8_t>(&spec.data[i * s], &spec.data[i * s] + len);
            // The checksum covers the deciphered stored bytes.
            uint32_t sum = static_cast<uint32_t>(adler32(0, sector.data(), static_cast<uInt>(sector.size())));
            // A sum of 0 is never written. Starting from 0 instead of the usual 1, a raw sector of
            // zero bytes does sum to 0 and is recorded as 0xFFFFFFFF.
            sums.push_back(sum == 0 ? 0xFFFFFFFFu : sum);
            if (spec.encrypt) {
                // Each sector has its own key, so it can be deciphered without the ones before it.
                TestEncipher(sector.data(), sector.size(), key + static_cast<uint32_t>(i));
            }
            body.insert(body.end(), sector.begin(), sector.end());
        }
        // End of the last sector, which lets a reader work out its stored length. With no sectors
        // it is simply the table's own size.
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
            // Without checksums this equals the word before it, which marks an empty checksum
            // block.
            Put32(table, 4 * (n + 1), static_cast<uint32_t>(table.size() + body.size()));
        }
        if (spec.encrypt) {
            // Only once all words are in place. Key minus one keeps the table off the key of
            // sector 0, which is `key` itself.
            TestEncipher(table.data(), table.size(), key - 1);
        }
        stored = table;
        stored.insert(stored.end(), body.begin(), body.end());
    }
    // The chunk MD5s that follow are not part of the stored size, but they do push back the
    // position of the next file.
    f.storedSize = stored.size();
    m_bytes.insert(m_bytes.end(), stored.begin(), stored.end());
    AppendChunkMd5s(&m_bytes, stored, m_md5ChunkSize);
    return f;
}

// Returns the table and leaves the buffer alone; the caller appends it. `count` must be a power of
// two, because slots are found by masking, and at least the number of entries, or probing finds no
// free slot.
std::vector<uint8_t> Builder::HashTableBytes(std::size_t count, const std::vector<HashSpec>& entries,
                                             bool encipher) const {
    // Filling with 0xFF gives each unused slot the block index 0xFFFFFFFF, which the probe below
    // takes as free.
    std::vector<uint8_t> table(16 * count, 0xFF);
    for (const HashSpec& e : entries) {
        // With 16 slots the low four bits count: a hash ending in 0x2E starts at slot 14, and a
        // clash moves on to 15, then 0.
        std::size_t i = TestHashName(e.name.c_str(), 0) & (count - 1);
        while (!(table[16 * i + 12] == 0xFF && table[16 * i + 13] == 0xFF && table[16 * i + 14] == 0xFF &&
                 table[16 * i + 15] == 0xFF)) {
            i = (i + 1) & (count - 1);
        }
        // The name itself is not stored; these two further hashes are what a lookup can compare.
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

namespace {

void Put16At(std::vector<uint8_t>& out, std::size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put64At(std::vector<uint8_t>& out, std::size_t at, uint64_t v) {
    Put32(out, at, static_cast<uint32_t>(v));
    Put32(out, at + 4, static_cast<uint32_t>(v >> 32));
}

// Writes 16 bytes, so `out` must already reach at + 16.
void MD5At(std::vector<uint8_t>& out, std::size_t at, const uint8_t* data, std::size_t n) {
    Valdrex::Hash::MD5(&out[at], data, n);
}

}  // namespace

// Entry i describes blocks[i], the index that HashSpec::block holds. Positions and sizes keep
// their low 32 bits only.
std::vector<uint8_t> BlockTableBytes(const std::vector<StoredFile>& blocks, bool encipher) {
    std::vector<uint8_t> table(16 * blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        Put32(table, 16 * i, static_cast<uint32_t>(blocks[i].position));
        Put32(table, 16 * i + 4, static_cast<uint32_t>(blocks[i].storedSize));
        Put32(table, 16 * i + 8, static_cast<uint32_t>(blocks[i].fileSize));
        Put32(table, 16 * i + 12, blocks[i].flags);
    }
    if (encipher) {
        TestEncipher(table.data(), table.size(), TestBlockTableKey());
    }
    return table;
}

void SealHeader(std::vector<uint8_t>* bytes, uint64_t at) {
    // Covers the 192 bytes in front of it, so any later change to them calls for sealing again.
    MD5At(*bytes, static_cast<std::size_t>(at + 192), bytes->data() + at, 192);
}

namespace {

// 0 needs 0 bits, 5 needs 3 and 8 needs 4.
uint32_t BitLength(uint64_t v) {
    uint32_t n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Sets `width` bits of `value` at bit `at`, least significant first.
void PutBits(std::vector<uint8_t>& bytes, uint64_t at, uint32_t width, uint64_t value) {
    // Clears bits as well as setting them, which the HET index area needs since it starts out as
    // all ones. Four bits at bit 6 fill the top two bits of byte 0 and the low two of byte 1. A
    // width of 0 writes nothing.
    for (uint32_t i = 0; i < width; ++i) {
        const uint64_t bit = at + i;
        const uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
        if ((value >> i) & 1) {
            bytes[static_cast<std::size_t>(bit >> 3)] |= mask;
        } else {
            bytes[static_cast<std::size_t>(bit >> 3)] &= static_cast<uint8_t>(~mask);
        }
    }
}

// The masked 64-bit name hash (64 hash bits: the top bit forced on).
uint64_t MaskedNameHash(const std::string& name) {
    // Names that differ only after the first 259 characters hash alike. Letters fold to lower case
    // here, while TestHashName folds to upper.
    std::string n = name.substr(0, 259);
    for (char& c : n) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '/') {
            c = '\\';
        }
    }
    // Both go in as seeds and come back as the hash: `pb` the high half, `pc` the low.
    uint32_t pc = 2;
    uint32_t pb = 1;
    Valdrex::Hash::Lookup3(n.data(), n.size(), &pc, &pb);
    // With the top bit set, the top byte is at least 0x80, so it cannot be mistaken for the 0 that
    // marks a free HET slot.
    return ((static_cast<uint64_t>(pb) << 32) | pc) | (1ull << 63);
}

// The 12 header bytes stay plain, and the length in them counts only the data behind. `data` is
// taken by value because it is enciphered in place.
std::vector<uint8_t> Stored(uint32_t signature, std::vector<uint8_t> data, uint32_t key) {
    std::vector<uint8_t> out(12);
    Put32(out, 0, signature);
    Put32(out, 4, 1);
    Put32(out, 8, static_cast<uint32_t>(data.size()));
    TestEncipher(data.data(), data.size(), key);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace

// names[i] must be the name of block i, since the table stores i as the block index.
std::vector<uint8_t> HetBytes(const std::vector<std::string>& names) {
    const uint32_t files = static_cast<uint32_t>(names.size());
    // A third more slots than files, rounded down: 3 files get 4 slots. There are never fewer
    // slots than files in an ordinary count, so probing ends.
    const uint32_t slots = files * 100 / 75;
    // Sized for the count, not the highest index, which leaves the all-ones value to empty slots:
    // 3 files take 2 bits, use 0 to 2, and 3 stays unused.
    const uint32_t indexBits = BitLength(files);
    const uint32_t indexBytes = static_cast<uint32_t>((uint64_t{indexBits} * slots + 7) / 8);
    // Fixed fields, then one check byte per slot, then the packed indexes.
    std::vector<uint8_t> data(32 + slots + indexBytes, 0);
    Put32(data, 0, static_cast<uint32_t>(data.size()));
    Put32(data, 4, files);
    Put32(data, 8, slots);
    Put32(data, 12, 64);
    Put32(data, 16, indexBits);
    Put32(data, 20, 0);
    Put32(data, 24, indexBits);
    Put32(data, 28, indexBytes);
    std::fill(data.begin() + 32 + slots, data.end(), 0xFF);
    for (uint32_t i = 0; i < files; ++i) {
        const uint64_t u = MaskedNameHash(names[i]);
        uint64_t slot = u % slots;
        while (data[32 + slot] != 0) {
            slot = (slot + 1) % slots;
        }
        // Only the top 8 hash bits are kept here; BetBytes stores the other 56.
        data[32 + slot] = static_cast<uint8_t>(u >> 56);
        PutBits(data, 8ull * (32 + slots) + slot * indexBits, indexBits, i);
    }
    return Stored(0x1A544548u, data, TestHashTableKey());
}

std::vector<uint8_t> BetBytes(const std::vector<StoredFile>& blocks, const std::vector<std::string>& names) {
    uint64_t maxPosition = 0, maxFile = 0, maxStored = 0;
    std::vector<uint32_t> flags;
    for (const StoredFile& b : blocks) {
        maxPosition = std::max(maxPosition, b.position);
        maxFile = std::max(maxFile, b.fileSize);
        maxStored = std::max(maxStored, b.storedSize);
        // Each distinct flags value is listed once, in order of first use, and entries refer to it
        // by index.
        if (std::find(flags.begin(), flags.end(), b.flags) == flags.end()) {
            flags.push_back(b.flags);
        }
    }
    // One shared flags value takes no bits, as its index can only be 0; two distinct values take 2
    // bits. The fifth field is always empty.
    const uint32_t width[5] = {BitLength(maxPosition), BitLength(maxFile), BitLength(maxStored),
                               flags.size() >= 2 ? BitLength(flags.size()) : 0u, 0};
    uint32_t position[5];
    uint32_t entrySize = 0;
    // Fields lie back to back: widths 10, 12, 11, 0, 0 give positions 0, 10, 22, 33, 33 and an
    // entry size of 33 bits.
    for (int f = 0; f < 5; ++f) {
        position[f] = entrySize;
        entrySize += width[f];
    }
    const uint64_t n = blocks.size();
    const uint32_t hashPartBits = 56;
    // Entries are not byte-aligned; only the whole array is rounded up. Three entries of 33 bits
    // are 99 bits, so 13 bytes.
    std::vector<uint8_t> entries(static_cast<std::size_t>((entrySize * n + 7) / 8), 0);
    std::vector<uint8_t> hashParts(static_cast<std::size_t>((hashPartBits * n + 7) / 8), 0);
    for (uint64_t i = 0; i < n; ++i) {
        const StoredFile& b = blocks[static_cast<std::size_t>(i)];
        const uint64_t base = i * entrySize;
        PutBits(entries, base + position[0], width[0], b.position);
        PutBits(entries, base + position[1], width[1], b.fileSize);
        PutBits(entries, base + position[2], width[2], b.storedSize);
        const auto at = std::find(flags.begin(), flags.end(), b.flags) - flags.begin();
        PutBits(entries, base + position[3], width[3], static_cast<uint64_t>(at));
        // Drops the top byte, which the HET table holds as its check byte.
        PutBits(hashParts, i * hashPartBits, hashPartBits, MaskedNameHash(names[static_cast<std::size_t>(i)]) & (~0ull >> 8));
    }
    std::vector<uint8_t> data(76 + 4 * flags.size(), 0);
    Put32(data, 4, static_cast<uint32_t>(n));
    Put32(data, 12, entrySize);
    for (int f = 0; f < 5; ++f) {
        Put32(data, 16 + 4 * static_cast<std::size_t>(f), position[f]);
        Put32(data, 36 + 4 * static_cast<std::size_t>(f), width[f]);
    }
    Put32(data, 56, hashPartBits);
    Put32(data, 60, 0);
    Put32(data, 64, hashPartBits);
    Put32(data, 68, static_cast<uint32_t>(hashParts.size()));
    Put32(data, 72, static_cast<uint32_t>(flags.size()));
    for (std::size_t k = 0; k < flags.size(); ++k) {
        Put32(data, 76 + 4 * k, flags[k]);
    }
    data.insert(data.end(), entries.begin(), entries.end());
    data.insert(data.end(), hashParts.begin(), hashParts.end());
    // The total is known only after both arrays are appended, and must be written before Stored
    // enciphers the data.
    Put32(data, 0, static_cast<uint32_t>(data.size()));
    return Stored(0x1A544542u, data, TestBlockTableKey());
}

BuiltArchive BuildArchive(const ArchiveSpec& spec, const std::vector<FileSpec>& files) {
    BuiltArchive built;
    built.headerAt = spec.headerAt;
    // An explicit size changes the recorded size and the room reserved, while the version decides
    // which fields are written.
    const uint32_t headerSize = spec.headerSize != 0 ? spec.headerSize
                                : spec.version == 0 ? 32u
                                : spec.version == 1 ? 44u
                                : spec.version == 2 ? 68u
                                                    : 208u;
    Builder b(spec.headerAt);
    if (spec.version >= 3) {
        b.SetMd5ChunkSize(spec.md5ChunkSize);
    }
    // Refers to the builder's own buffer, so AddFile and the appends here extend the same bytes.
    // Pointers to its elements do not survive growth.
    std::vector<uint8_t>& out = b.bytes();
    if (spec.userData) {
        // User-data header at 0, its data right behind it.
        Put32(out, 0, 0x1B514C56u);
        // Nothing is resized here: the 12 header bytes and the user data must fit in front of
        // headerAt.
        Put32(out, 4, static_cast<uint32_t>(spec.userDataBytes.size()));
        Put32(out, 8, static_cast<uint32_t>(spec.headerAt));
        std::copy(spec.userDataBytes.begin(), spec.userDataBytes.end(), out.begin() + 12);
    }
    // At least 208 bytes for every version, and before the first AddFile, so no file starts below
    // position 208.
    out.resize(out.size() + std::max<uint32_t>(headerSize, 208), 0);  // room for the header
    std::vector<HashSpec> hashes;
    std::string listfile;
    for (const FileSpec& f : files) {
        built.files.push_back(b.AddFile(f));
        hashes.push_back({f.name, 0, 0, static_cast<uint32_t>(built.files.size() - 1)});
        if (f.listed) {
            listfile += f.name + "\r\n";
        }
    }
    // These names appear in the listfile but get no hash or block entry.
    for (const std::string& n : spec.extraListfileNames) {
        listfile += n + "\r\n";
    }
    // Added after its text is complete, so it does not name itself. It takes a hash slot too,
    // which hashCount must allow for.
    if (spec.listfile) {
        FileSpec lf;
        lf.name = "(listfile)";
        lf.data.assign(listfile.begin(), listfile.end());
        built.files.push_back(b.AddFile(lf));
        hashes.push_back({lf.name, 0, 0, static_cast<uint32_t>(built.files.size() - 1)});
    }
    std::vector<uint8_t> hashTable = b.HashTableBytes(spec.hashCount, hashes, !spec.compressHashTable);
    // Packed first and enciphered after, over the packed bytes. Unlike ZlibBlock, this keeps the
    // packed form even when it is no shorter.
    if (spec.compressHashTable) {
        std::vector<uint8_t> packed(compressBound(hashTable.size()) + 1);
        uLongf n = packed.size() - 1;
        compress2(packed.data() + 1, &n, hashTable.data(), hashTable.size(), 9);
        packed[0] = 0x02;
        packed.resize(n + 1);
        TestEncipher(packed.data(), packed.size(), TestHashTableKey());
        hashTable = packed;
    }
    const std::vector<uint8_t> blockTable = BlockTableBytes(built.files, true);
    const uint64_t h = spec.headerAt;
    built.hashTablePosition = out.size() - h;
    built.hashTableSize = hashTable.size();
    out.insert(out.end(), hashTable.begin(), hashTable.end());
    built.blockTablePosition = out.size() - h;
    built.blockTableSize = blockTable.size();
    out.insert(out.end(), blockTable.begin(), blockTable.end());
    uint64_t extended = 0;
    if (spec.extendedTable) {
        extended = out.size() - h;
        out.insert(out.end(), 2 * built.files.size(), 0);
    }
    std::vector<uint8_t> het;
    std::vector<uint8_t> bet;
    if (spec.hetBet) {
        std::vector<std::string> names;
        // `hashes` was filled alongside built.files, the listfile included, so names[i] belongs to
        // block i.
        for (const HashSpec& e : hashes) {
            names.push_back(e.name);
        }
        het = HetBytes(names);
        bet = BetBytes(built.files, names);
        // With chunk MD5s, each table is followed by the MD5s of its chunks.
        const uint32_t chunk = spec.version >= 3 ? spec.md5ChunkSize : 0;
        built.hetPosition = out.size() - h;
        // The recorded sizes leave out the chunk MD5s behind each table.
        built.hetSize = het.size();
        out.insert(out.end(), het.begin(), het.end());
        AppendChunkMd5s(&out, het, chunk);
        built.betPosition = out.size() - h;
        built.betSize = bet.size();
        out.insert(out.end(), bet.begin(), bet.end());
        AppendChunkMd5s(&out, bet, chunk);
    }
    // Measured after the last append, so it covers everything from the header to the end.
    const uint64_t archiveSize = out.size() - h;
    const std::size_t at = static_cast<std::size_t>(h);
    Put32(out, at, 0x1A514C56u);
    Put32(out, at + 4, headerSize);
    Put32(out, at + 8, static_cast<uint32_t>(archiveSize));
    Put16At(out, at + 12, spec.version);
    // Only recorded here. AddFile cuts by FileSpec::sectorSize, so the two must agree, as the
    // defaults 3 and 4096 do.
    Put16At(out, at + 14, spec.sectorShift);
    Put32(out, at + 16, static_cast<uint32_t>(built.hashTablePosition));
    Put32(out, at + 20, static_cast<uint32_t>(built.blockTablePosition));
    Put32(out, at + 24, spec.hashCount);
    Put32(out, at + 28, static_cast<uint32_t>(built.files.size()));
    if (spec.version >= 1) {
        Put64At(out, at + 32, extended);
    }
    if (spec.version >= 3) {
        Put64At(out, at + 44, archiveSize);
        Put64At(out, at + 68, built.hashTableSize);
        Put64At(out, at + 76, built.blockTableSize);
        Put64At(out, at + 84, spec.extendedTable ? 2 * built.files.size() : 0);
        Put32(out, at + 108, spec.md5ChunkSize);
        // The table MD5s cover the bytes as stored, enciphered and possibly packed, not the plain
        // tables.
        MD5At(out, at + 112, &out[at + built.blockTablePosition], blockTable.size());
        MD5At(out, at + 128, &out[at + built.hashTablePosition], hashTable.size());
        if (spec.extendedTable) {
            MD5At(out, at + 144, &out[at + extended], 2 * built.files.size());
        }
        if (spec.hetBet) {
            Put64At(out, at + 52, built.betPosition);
            Put64At(out, at + 60, built.hetPosition);
            Put64At(out, at + 92, built.hetSize);
            Put64At(out, at + 100, built.betSize);
            MD5At(out, at + 160, &out[at + built.betPosition], bet.size());
            MD5At(out, at + 176, &out[at + built.hetPosition], het.size());
        }
        // Last, because it digests the header fields written above.
        SealHeader(&out, h);
    }
    built.bytes = out;
    return built;
}

}  // namespace ArchiveTest
