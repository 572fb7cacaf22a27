/*
 * Turns the archive's name list and block table into its two special files. The listfile text is
 * built as a string first, and ListfileNames can split that string again; the attributes are
 * gathered in memory from the block entries and then written one kind after another. Both files
 * are created with a size declared in advance, which the bytes that follow have to fill, and the
 * result of CloseWrittenFile counts towards success.
 */
#include "archive/write/special_file_writer.h"

#include "archive/handle/vellio_archive.h"
#include "archive/io/archive_file.h"
#include "archive/table/archive_tables.h"
#include "archive/table/le_bytes.h"
#include "archive/write/file_create.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace Valdrex {
namespace Vellio {

namespace {

constexpr uint32_t kAttributesVersion = 100;

bool WriteAll(HVFILE file, const std::vector<uint8_t>& bytes) {
    return bytes.empty() || VFileWriteFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

// Sorts archive->nameList in place, so later readers of that list see the new order.
std::string ListfileText(VellioArchive* archive) {
    auto& names = archive->nameList;
    std::sort(names.begin(), names.end(), [](const NameListEntry& a, const NameListEntry& b) {
        // Entries without a name sort first and compare equal to each other, which keeps the
        // ordering consistent and keeps null away from strcasecmp.
        if (a.name == nullptr || b.name == nullptr) {
            return a.name == nullptr && b.name != nullptr;
        }
        // Names that differ only in case tie here, so the block index decides: "a.TXT" at block 3
        // comes before "A.txt" at block 7.
        const int c = strcasecmp(a.name, b.name);
        return c != 0 ? c < 0 : a.blockIndex < b.blockIndex;
    });
    std::string text;
    for (const NameListEntry& n : names) {
        if (n.name != nullptr && n.blockIndex != 0xFFFFFFFFu) {
            text += n.name;
            text += "\r\n";
        }
    }
    return text;
}

// Only text closed by "\r\n" yields a name: "a\r\nb" gives just "a", and an empty line gives an
// empty name.
std::vector<std::string> ListfileNames(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", start)) {
        out.push_back(text.substr(start, at - start));
        start = at + 2;
    }
    return out;
}

bool WriteListfile(VellioArchive* archive, const std::string& text) {
    HVFILE file = nullptr;
    if (!VFileCreateFile(archive->handle, "(listfile)", static_cast<uint32_t>(text.size()), 0x200, &file)) {
        std::fprintf(stderr, "*** WriteArchiveChanges: creating listfile failed\n");
        return false;
    }
    bool ok = text.empty() || VFileWriteFile(file, text.data(), static_cast<uint32_t>(text.size()));
    // The close stands first in the expression so that it also runs after a failed write.
    ok = CloseWrittenFile(file) && ok;
    if (!ok) {
        std::fprintf(stderr, "*** WriteArchiveChanges: writing listfile failed\n");
    }
    return ok;
}

bool WriteAttributeFile(VellioArchive* archive) {
    const uint32_t blocks = static_cast<uint32_t>(archive->blockTable.size());
    const uint32_t n = blocks + 1;  // the attributes file's own block comes last
    std::vector<uint8_t> crc(4ull * n, 0);
    std::vector<uint8_t> times(8ull * n, 0);
    std::vector<uint8_t> md5(16ull * n, 0);
    std::vector<uint8_t> delta((n - 1 + 7) / 8, 0);
    uint32_t kinds = 0;
    static const uint8_t kZero[16] = {};
    for (uint32_t i = 0; i < blocks; ++i) {
        const BlockEntry e = GetBlockEntry(archive, i);
        Le::Put32(crc.data() + 4ull * i, e.crc32);
        Le::Put64(times.data() + 8ull * i, e.fileTime);
        std::memcpy(md5.data() + 16ull * i, e.md5, 16);
        if (e.deltaFlag) {
            // Block 10 sets bit 2 of byte 1.
            delta[i / 8] |= static_cast<uint8_t>(1u << (i & 7));
            kinds |= 8;
        }
        // One block with a nonzero value is enough to make a kind present; blocks without a value
        // then keep zeros in that array.
        kinds |= (e.crc32 != 0 ? 1u : 0u) | (e.fileTime != 0 ? 2u : 0u) | (std::memcmp(e.md5, kZero, 16) != 0 ? 4u : 0u);
    }
    if (kinds == 0) {
        return true;
    }
    // Only the kinds present are stored: announcing the others too left the
    // file's last bytes to a short close.
    const std::size_t size = 8 + ((kinds & 1) ? crc.size() : 0) + ((kinds & 2) ? times.size() : 0) +
                             ((kinds & 4) ? md5.size() : 0) + ((kinds & 8) ? delta.size() : 0);
    // With 9 blocks, n is 10; if only kinds 1 and 2 are present, the declared size is 8 + 40 + 80
    // = 128.
    HVFILE file = nullptr;
    if (!VFileCreateFile(archive->handle, "(attributes)", static_cast<uint32_t>(size), 0x200, &file)) {
        std::fprintf(stderr, "*** WriteAttributeFile: creating attributes file failed\n");
        return false;
    }
    std::vector<uint8_t> header(8);
    Le::Put32(header.data(), kAttributesVersion);
    Le::Put32(header.data() + 4, kinds);
    // Names the first part that failed; the chain below stops there, and its order is the order of
    // the parts in the file.
    const char* failure = nullptr;
    if (!WriteAll(file, header)) {
        failure = "header";
    } else if ((kinds & 1) && !WriteAll(file, crc)) {
        failure = "CRC";
    } else if ((kinds & 2) && !WriteAll(file, times)) {
        failure = "time";
    } else if ((kinds & 4) && !WriteAll(file, md5)) {
        failure = "MD5";
    } else if ((kinds & 8) && !WriteAll(file, delta)) {
        failure = "deltaFlag";
    }
    // Closes the file in every case, but blames the close only when all the writes succeeded.
    if (!CloseWrittenFile(file) && failure == nullptr) {
        failure = "close";
    }
    if (failure != nullptr) {
        const bool block = std::strcmp(failure, "header") != 0 && std::strcmp(failure, "close") != 0;
        std::fprintf(stderr, "*** WriteAttributeFile: writing attributes file %s%s failed\n", failure,
                     block ? " block" : "");
        return false;
    }
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
