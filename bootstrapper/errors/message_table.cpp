/*
 * Reads a compiled message table in place: a 12-byte header, the message numbers, a locale
 * directory, and for each locale a block of text offsets. The constructor checks this layout and
 * builds the number index and the directory, which SelectLocale and GetText then search. Texts are
 * returned as pointers into the caller's data. If the layout does not fit, the object stays empty
 * and its lookups find nothing.
 */
#include "bootstrapper/errors/message_table.h"

#include <cstring>
#include <string_view>

#include "bootstrapper/locale/locale_code.h"

namespace Bootstrapper {

namespace {

constexpr size_t kHeaderSize = 12;

}  // namespace

MessageTable::MessageTable(const unsigned char* data, size_t size) : data_(data), size_(size) {
    if (data_ == nullptr || size_ < kHeaderSize) return;
    const int32_t locales = static_cast<int32_t>(ReadU32(4));
    const int32_t messages = static_cast<int32_t>(ReadU32(8));
    if (locales < 0 || messages < 0) return;
    // The sums use 64 bits so that large counts cannot wrap past the size check. With 10 messages
    // and 2 locales the numbers end at byte 52 and the directory at byte 68; each block then
    // starts with 40 bytes of offsets, so a block at 68 needs a size of at least 108.
    const uint64_t numbersEnd = kHeaderSize + 4 * static_cast<uint64_t>(messages);
    const uint64_t directoryEnd = numbersEnd + 8 * static_cast<uint64_t>(locales);
    if (directoryEnd > size_) return;
    // emplace keeps the first index when a number occurs twice.
    for (uint32_t i = 0; i < static_cast<uint32_t>(messages); ++i)
        index_.emplace(ReadU32(kHeaderSize + 4 * size_t{i}), i);
    const uint64_t blockSize = 4 * static_cast<uint64_t>(messages);
    for (int32_t i = 0; i < locales; ++i) {
        const size_t at = static_cast<size_t>(numbersEnd) + 8 * static_cast<size_t>(i);
        DirectoryEntry e;
        std::memcpy(e.code, data_ + at, 4);
        const int32_t block = static_cast<int32_t>(ReadU32(at + 4));
        const bool fits = block >= static_cast<int64_t>(directoryEnd) &&
                          static_cast<uint64_t>(block) + blockSize <= size_;
        e.block = fits ? static_cast<size_t>(block) : 0;
        directory_.push_back(e);
    }
    // Must follow the loop: current_ points into directory_, and a later push_back could move the
    // entries.
    SelectLocale("enUS");
}

// Assembles a little-endian value byte by byte, so alignment and host byte order do not matter. It
// has no range check of its own; callers pass positions already checked against size_.
uint32_t MessageTable::ReadU32(size_t at) const {
    return static_cast<uint32_t>(data_[at]) | static_cast<uint32_t>(data_[at + 1]) << 8 |
           static_cast<uint32_t>(data_[at + 2]) << 16 | static_cast<uint32_t>(data_[at + 3]) << 24;
}

const MessageTable::DirectoryEntry* MessageTable::FindLocale(const char* code) const {
    // Looking at five characters at most is enough to refuse a longer code without reading the
    // rest of it.
    if (code == nullptr || !IsLocaleCode(std::string_view(code, strnlen(code, 5)))) return nullptr;
    for (const DirectoryEntry& e : directory_) {
        if (e.block != 0 && std::memcmp(e.code, code, 4) == 0) return &e;
    }
    return nullptr;
}

bool MessageTable::SelectLocale(const char* code) {
    const DirectoryEntry* e = FindLocale(code);
    if (e == nullptr) return false;
    current_ = e;
    return true;
}

const char* MessageTable::GetText(uint32_t number, const char* locale) const {
    const DirectoryEntry* e = locale != nullptr ? FindLocale(locale) : current_;
    if (e == nullptr) return nullptr;
    auto it = index_.find(number);
    if (it == index_.end()) return nullptr;
    // Text offsets count from the start of the block, not from the start of the data.
    const int32_t offset = static_cast<int32_t>(ReadU32(e->block + 4 * size_t{it->second}));
    if (offset < 0 || static_cast<uint64_t>(e->block) + static_cast<uint64_t>(offset) >= size_)
        return nullptr;
    const char* text = reinterpret_cast<const char*>(data_ + e->block + static_cast<size_t>(offset));
    const size_t room = size_ - (e->block + static_cast<size_t>(offset));
    // The terminator must lie within the data, or a caller reading the C string would run past the
    // end.
    return std::memchr(text, '\0', room) != nullptr ? text : nullptr;
}

std::vector<uint32_t> MessageTable::Numbers() const {
    std::vector<uint32_t> out;
    for (const auto& kv : index_) out.push_back(kv.first);
    return out;
}

std::vector<std::string> MessageTable::Locales() const {
    std::vector<std::string> out;
    for (const DirectoryEntry& e : directory_) out.emplace_back(e.code, 4);
    return out;
}

}  // namespace Bootstrapper
