/*
 * Maps file names to 16-byte values in a hash table with linear probing. Set, Get and Remove each
 * turn the name into a 64-bit key and let Probe find its index; a key of 0 marks an empty entry.
 * The capacity is 0 or a power of two, which the index masks depend on, and Set grows the table
 * early enough that Probe can meet an empty entry.
 */
#include "archive/table/file_signature_map.h"

#include "core/hash/hash_lookup.h"

#include <cctype>
#include <cstring>

namespace Valdrex {
namespace Vellio {

namespace {
constexpr std::size_t kSetLimit = 247;
// Also sizes the buffer in KeyOf, so it must stay the larger of the two limits.
constexpr std::size_t kRemoveLimit = 259;
}  // namespace

void LowerCaseInPlace(char* text) {
    if (text == nullptr) {
        return;
    }
    for (; *text != 0; ++text) {
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
    }
}

uint64_t FileSignatureMap::KeyOf(const char* name, std::size_t limit) {
    char lowered[kRemoveLimit + 1];
    std::size_t n = 0;
    if (name != nullptr) {
        for (; n < limit && name[n] != 0; ++n) {
            lowered[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[n])));
        }
    }
    uint32_t pc = 2;
    uint32_t pb = 1;
    Hash::Lookup3(lowered, n, &pc, &pb);
    return static_cast<uint64_t>(pc | 0x3Fu) | (static_cast<uint64_t>(pb) << 32);
}

// Stops only at the key or at an empty entry, so in a full table a missing key would loop forever.
int64_t FileSignatureMap::Probe(uint64_t key) const {
    const std::size_t n = m_entries.size();
    if (n == 0) {
        return -1;
    }
    std::size_t i = static_cast<uint32_t>(key) & (n - 1);
    for (;;) {
        if (m_entries[i].key == 0 || m_entries[i].key == key) {
            return static_cast<int64_t>(i);
        }
        i = (i + 1) & (n - 1);
    }
}

void FileSignatureMap::Resize(std::size_t capacity) {
    std::vector<Entry> old;
    old.swap(m_entries);
    // The new array must be in place before the loop, because Probe reads m_entries. Only places
    // change, so m_count stays as it is.
    m_entries.assign(capacity, Entry{});
    for (const Entry& e : old) {
        if (e.key != 0) {
            m_entries[static_cast<std::size_t>(Probe(e.key))] = e;
        }
    }
}

bool FileSignatureMap::Set(const char* name, const Value& value) {
    const std::size_t capacity = m_entries.size();
    // Grows before probing, since a resize moves the entries. Capacity 0 becomes 8, and 8 becomes
    // 16 once six entries are held.
    if (static_cast<std::size_t>(m_count) >= capacity * 3 / 4) {
        Resize(capacity * 2 < 8 ? 8 : capacity * 2);
    }
    const uint64_t key = KeyOf(name, kSetLimit);
    Entry& e = m_entries[static_cast<std::size_t>(Probe(key))];
    if (e.key == 0) {
        e.key = key;
        ++m_count;
    }
    e.value = value;
    return true;
}

bool FileSignatureMap::Get(const char* name, Value* out) const {
    const int64_t i = Probe(KeyOf(name, kSetLimit));
    if (i < 0 || m_entries[static_cast<std::size_t>(i)].key == 0) {
        return false;
    }
    *out = m_entries[static_cast<std::size_t>(i)].value;
    return true;
}

bool FileSignatureMap::Remove(const char* name) {
    const int64_t found = Probe(KeyOf(name, kRemoveLimit));
    if (found < 0 || m_entries[static_cast<std::size_t>(found)].key == 0) {
        return false;
    }
    const std::size_t n = m_entries.size();
    std::size_t hole = static_cast<std::size_t>(found);
    m_entries[hole] = Entry{};
    --m_count;
    // Resize places every entry afresh, so no gap is left to close. At capacity 16, dropping to 5
    // entries shrinks to 8, still under the growth point of 6.
    if (static_cast<std::size_t>(m_count) < n * 3 / 8 && n >= 9) {
        Resize(n / 2 < 8 ? 8 : n / 2);
        return true;
    }
    // Close the gap: a later entry of the run moves into the hole when its
    // own probe would stop at the hole before reaching it.
    for (std::size_t i = (hole + 1) & (n - 1); m_entries[i].key != 0; i = (i + 1) & (n - 1)) {
        const std::size_t home = static_cast<uint32_t>(m_entries[i].key) & (n - 1);
        // Distances from home are masked so that runs wrapping past the end compare correctly.
        // With capacity 8, home 7, hole 0 and i 1 they are 1 and 2, so the entry moves.
        const bool reachesHole = ((hole - home) & (n - 1)) < ((i - home) & (n - 1));
        if (reachesHole) {
            m_entries[hole] = m_entries[i];
            m_entries[i] = Entry{};
            hole = i;
        }
    }
    return true;
}

void FileSignatureMap::Clear() {
    m_entries.clear();
    m_entries.shrink_to_fit();
    m_count = 0;
}

bool SetFileSignatureEntry(FileSignatureMap& map, const char* name, const uint8_t value[16]) {
    FileSignatureMap::Value v;
    std::memcpy(v.data(), value, 16);
    return map.Set(name, v);
}

bool GetFileSignatureEntry(const FileSignatureMap& map, const char* name, uint8_t value[16]) {
    FileSignatureMap::Value v;
    if (!map.Get(name, &v)) {
        return false;
    }
    std::memcpy(value, v.data(), 16);
    return true;
}

bool RemoveFileSignatureEntry(FileSignatureMap& map, const char* name) { return map.Remove(name); }

void ClearFileSignatures(FileSignatureMap& map) { map.Clear(); }

}  // namespace Vellio
}  // namespace Valdrex
