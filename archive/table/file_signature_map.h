// The file signature map of an archive: file name -> 16-byte signature (the
// expected MD5 a caller registered at run time). An open-addressing table
// keyed by a 64-bit hash of the lower-cased name (lookup3 hashlittle2 with
// seeds 2 and 1; the low six bits are set, so a key is never 0); the names
// themselves are not kept. It grows at 3/4 full and shrinks below 3/8.
// Insertion and lookup hash at most the first 247 characters of a name,
// removal the first 259, so a longer name can be set and found but not
// removed by the same name.
//
// Thread safety: none; callers hold the archive's lock.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace Valdrex {
namespace Vellio {

class FileSignatureMap {
public:
    using Value = std::array<uint8_t, 16>;

    bool Set(const char* name, const Value& value);
    bool Get(const char* name, Value* out) const;
    bool Remove(const char* name);
    void Clear();

    int32_t count() const { return m_count; }
    int32_t capacity() const { return static_cast<int32_t>(m_entries.size()); }

    // The key of a name, hashing at most `limit` characters.
    static uint64_t KeyOf(const char* name, std::size_t limit);

private:
    struct Entry {
        uint64_t key = 0;  // 0 = empty
        Value value{};
    };

    // The index holding `key`, or the empty entry where it would go; -1
    // for an empty table.
    int64_t Probe(uint64_t key) const;
    void Resize(std::size_t capacity);

    std::vector<Entry> m_entries;
    int32_t m_count = 0;
};

// Lower-cases every byte with the C library's tolower.
void LowerCaseInPlace(char* text);

bool SetFileSignatureEntry(FileSignatureMap& map, const char* name, const uint8_t value[16]);
bool GetFileSignatureEntry(const FileSignatureMap& map, const char* name, uint8_t value[16]);
bool RemoveFileSignatureEntry(FileSignatureMap& map, const char* name);
void ClearFileSignatures(FileSignatureMap& map);

}  // namespace Vellio
}  // namespace Valdrex
