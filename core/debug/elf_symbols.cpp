/*
 * Walks the section table of a 64-bit little-endian ELF image in memory and passes each named,
 * defined function symbol to a callback. Offsets and sizes read from the image are checked against
 * its size before they are followed. Every failure returns before the first callback, so false
 * means that nothing was reported.
 */
#include "core/debug/elf_symbols.h"

#include <cstring>

namespace Valdrex {
namespace Debug {
namespace {

// Built from single bytes, so neither alignment nor the host's byte order matters: 0x34 0x12 gives
// 0x1234.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Read64(const uint8_t* p) { return static_cast<uint64_t>(Read32(p)) | (static_cast<uint64_t>(Read32(p + 4)) << 32); }

constexpr uint32_t kSymtab = 2, kDynsym = 11;
constexpr uint8_t kFunction = 2;
constexpr uint64_t kSectionHeaderBytes = 64, kSymbolBytes = 24;

// Subtracts instead of adding, since offset + length could wrap. With size 100, offset 90 and
// length 20, 20 <= 10 fails.
bool Fits(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

struct Section {
    uint32_t type;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
    uint64_t entrySize;
};

}  // namespace

bool ReadElfFunctionSymbols(const uint8_t* data, uint64_t size,
                            const std::function<void(uint64_t value, const char* name)>& each) {
    if (data == nullptr || size < 0x40 || std::memcmp(data, "\x7f" "ELF", 4) != 0) return false;
    if (data[4] != 2 || data[5] != 1) return false;  // ELFCLASS64, little-endian
    const uint64_t tableOffset = Read64(data + 0x28);
    const uint16_t entrySize = Read16(data + 0x3A);
    const uint16_t count = Read16(data + 0x3C);
    if (entrySize < kSectionHeaderBytes || !Fits(tableOffset, static_cast<uint64_t>(entrySize) * count, size)) return false;

    // Does not check `index`; callers must keep it below `count`.
    auto sectionAt = [&](uint32_t index) {
        const uint8_t* h = data + tableOffset + static_cast<uint64_t>(index) * entrySize;
        return Section{Read32(h + 4), Read64(h + 0x18), Read64(h + 0x20), Read32(h + 0x28), Read64(h + 0x38)};
    };
    // The full symbol table wins wherever it stands; the first dynamic one serves only when there
    // is none.
    int chosen = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t type = sectionAt(i).type;
        if (type == kSymtab) {
            chosen = static_cast<int>(i);
            break;
        }
        if (type == kDynsym && chosen < 0) chosen = static_cast<int>(i);
    }
    if (chosen < 0) return true;  // an image without symbols
    const Section symbols = sectionAt(static_cast<uint32_t>(chosen));
    // `link` is the index of the section that holds the symbol names.
    if (symbols.link >= count || symbols.entrySize < kSymbolBytes || !Fits(symbols.offset, symbols.size, size)) return false;
    const Section names = sectionAt(symbols.link);
    if (!Fits(names.offset, names.size, size) || names.size == 0) return false;
    const char* pool = reinterpret_cast<const char*>(data + names.offset);

    // Counted, so that a huge entry size cannot wrap the position.
    const uint64_t symbolCount = symbols.size / symbols.entrySize;
    // A partial entry at the end is ignored: 100 bytes of 24-byte entries give 4 symbols.
    for (uint64_t i = 0; i < symbolCount; ++i) {
        const uint8_t* s = data + symbols.offset + i * symbols.entrySize;
        const uint32_t nameOffset = Read32(s);
        const uint8_t info = s[4];
        const uint16_t section = Read16(s + 6);
        const uint64_t value = Read64(s + 8);
        // The low four bits of `info` are the symbol's type, so 0x12 is a function. Section 0
        // marks a symbol defined elsewhere, which has no address here.
        if ((info & 0xF) != kFunction || section == 0 || nameOffset == 0 || nameOffset >= names.size) continue;
        // The name must end inside the pool.
        const void* end = std::memchr(pool + nameOffset, '\0', names.size - nameOffset);
        if (end == nullptr || pool[nameOffset] == '\0') continue;
        // The name points into `data` and is valid only as long as that buffer.
        each(value, pool + nameOffset);
    }
    return true;
}

}  // namespace Debug
}  // namespace Valdrex
