// Reader of one compiled error-message table: a read-only block holding the
// texts of every message number in every locale of one component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Bootstrapper {

class MessageTable {
public:
    // Reads the table's layout; the data is not copied and must outlive the
    // object. Every offset is checked against `size`: a locale block or text
    // that does not lie within the data counts as absent.
    MessageTable(const unsigned char* data, size_t size);
    // The current block points into this object's own directory, so a copy
    // would point into the original's.
    MessageTable(const MessageTable&) = delete;
    MessageTable& operator=(const MessageTable&) = delete;

    // Makes the first directory entry whose code equals `code` the current
    // block. A code that is not four letters, or that the table lacks, keeps
    // the current block (so a missing language keeps enUS).
    bool SelectLocale(const char* code);

    // The text of `number` in the block of `locale` (null: the current
    // block); null when that locale or the number is absent.
    const char* GetText(uint32_t number, const char* locale = nullptr) const;

    // The numbers of the table, ascending.
    std::vector<uint32_t> Numbers() const;

    // The locale codes of the directory, in its order.
    std::vector<std::string> Locales() const;

private:
    struct DirectoryEntry {
        char code[4];
        size_t block;  // 0: outside the data
    };

    uint32_t ReadU32(size_t at) const;
    const DirectoryEntry* FindLocale(const char* code) const;

    std::map<uint32_t, uint32_t> index_;  // number to index
    const unsigned char* data_;
    size_t size_;
    const DirectoryEntry* current_ = nullptr;
    std::vector<DirectoryEntry> directory_;
};

}  // namespace Bootstrapper
