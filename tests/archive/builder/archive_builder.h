// A second hand for the archive tests: lays out stored files and classic
// tables byte by byte from the format tables, with its own name hash and
// cipher (rebuilt here from the documented generator and seed), so that the
// library's reading is checked against bytes it did not write itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ArchiveTest {

// Our cipher constants, recomputed independently of the library.
uint32_t TestHashName(const char* name, uint32_t type);
void TestEncipher(uint8_t* data, std::size_t length, uint32_t key);
uint32_t TestHashTableKey();
uint32_t TestBlockTableKey();

enum class Layout { Whole, SingleUnit, Sectored };

struct FileSpec {
    std::string name;
    std::vector<uint8_t> data;
    Layout layout = Layout::Whole;
    uint32_t sectorSize = 4096;
    bool zlib = false;          // sectors as zlib blocks behind the 0x02 mask
    bool checksums = false;     // a sector checksum table
    bool encrypt = false;
    bool keyAdjusted = false;
    bool oldTable = false;      // N + 1 words, no checksum table
    bool listed = true;         // named by the "(listfile)"
};

struct StoredFile {
    uint64_t position = 0;  // from the header
    uint64_t storedSize = 0;
    uint64_t fileSize = 0;
    uint32_t flags = 0;
};

struct HashSpec {
    std::string name;
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint32_t block = 0;
};

// A whole archive: an optional user-data header at 0, the archive header at
// `headerAt`, the files, a "(listfile)" naming them, the hash table, the
// block table and, for version 3, the MD5s of the header and tables.
struct ArchiveSpec {
    uint16_t version = 1;
    uint32_t headerSize = 0;     // 0: the version's own size
    uint16_t sectorShift = 3;    // 4096-byte sectors
    uint32_t hashCount = 16;
    bool listfile = true;
    std::vector<std::string> extraListfileNames;  // names without a file
    uint64_t headerAt = 0;       // where the header stands in the file
    bool userData = false;       // a user-data header at 0, its data behind it
    std::vector<uint8_t> userDataBytes;
    uint32_t md5ChunkSize = 0;   // version 3: header MD5s of every table, chunk MD5s of every file, HET and BET
    bool compressHashTable = false;  // zlib behind the 0x02 mask
    bool extendedTable = false;  // a (zero) extended block table
    bool hetBet = false;         // version 3: HET and BET tables as well
};

// Where the builder put things, from the archive header.
struct BuiltArchive {
    std::vector<uint8_t> bytes;
    uint64_t headerAt = 0;
    uint64_t hashTablePosition = 0;
    uint64_t hashTableSize = 0;
    uint64_t blockTablePosition = 0;
    uint64_t blockTableSize = 0;
    uint64_t hetPosition = 0;
    uint64_t hetSize = 0;
    uint64_t betPosition = 0;
    uint64_t betSize = 0;
    std::vector<StoredFile> files;  // in block order; the listfile last
};

BuiltArchive BuildArchive(const ArchiveSpec& spec, const std::vector<FileSpec>& files);
// The stored HET and BET sections (12-byte header and enciphered data) for
// the blocks, each named by `names[i]`: 64 hash bits, every field as wide
// as its largest value.
std::vector<uint8_t> HetBytes(const std::vector<std::string>& names);
std::vector<uint8_t> BetBytes(const std::vector<StoredFile>& blocks, const std::vector<std::string>& names);
// Writes the header MD5 (bytes 192-207) of a version 3 header at `at`.
void SealHeader(std::vector<uint8_t>* bytes, uint64_t at);
std::vector<uint8_t> BlockTableBytes(const std::vector<StoredFile>& blocks, bool encipher);

class Builder {
public:
    // Bytes before the header (where an archive starts inside its file).
    explicit Builder(uint64_t headerOffset = 0) : m_bytes(headerOffset, 0xCC), m_headerOffset(headerOffset) {}

    StoredFile AddFile(const FileSpec& spec);
    // With a chunk size, every file added later is followed by the MD5 of
    // each chunk of its stored bytes.
    void SetMd5ChunkSize(uint32_t chunkSize) { m_md5ChunkSize = chunkSize; }
    // Appends a hash table of `count` entries laid out by linear probing.
    std::vector<uint8_t> HashTableBytes(std::size_t count, const std::vector<HashSpec>& entries, bool encipher) const;

    std::vector<uint8_t>& bytes() { return m_bytes; }
    uint64_t headerOffset() const { return m_headerOffset; }

private:
    std::vector<uint8_t> m_bytes;
    uint64_t m_headerOffset;
    uint32_t m_md5ChunkSize = 0;
};

}  // namespace ArchiveTest
