/*
 * Splits listfile text into names, loads that text from an archive and walks the names with the
 * special ones added. Loading opens the file once for its claimed size and reads it only when that
 * size is plausible for the number of blocks. A NameWalker keeps a pointer to the caller's store,
 * so the store must outlive it.
 */
#include "archive/special/listfile.h"

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"

#include "archive/handle/archive_manager.h"
#include "archive/table/bet_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Valdrex {
namespace Vellio {

const std::vector<std::string>& SpecialFileNames() {
    static const std::vector<std::string> names{kSignatureName, kListfileName, kAttributesName};
    return names;
}

void ParseListfileText(const char* text, uint64_t length, std::vector<std::string>* store) {
    uint64_t start = 0;
    for (uint64_t i = 0; i < length; ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            continue;
        }
        store->emplace_back(text + start, static_cast<std::size_t>(i - start));
        // In "a\r\nb" the name a is stored at the "\r", the "\n" is skipped and start moves to 3;
        // b has no line end and is dropped. "\n\r" ends two lines, the second one empty.
        if (i + 1 < length && text[i + 1] == '\n') {
            ++i;
        }
        start = i + 1;
    }
}

void SetListfileText(std::vector<std::string>* store, const char* text, uint64_t length) {
    // Parsing into a separate list keeps the old names in place until the new ones are complete.
    std::vector<std::string> names;
    ParseListfileText(text, length, &names);
    store->swap(names);
}

bool LoadListfile(std::vector<std::string>* store, HVARCHIVE archive) {
    // More text than a longest name per entry can only be damage; its size
    // is the entry's claim, so it is refused before anything is decoded.
    uint64_t entries = 0;
    if (VellioArchive* a = GetArchivePtr(archive, true)) {
        // An archive with a parent handle is measured by the parent's tables. When no tables are
        // found the count stays 0 and the limit is 16 lines.
        const VellioArchive* tables = a->parentHandle != 0 ? GetArchivePtr(a->parentHandle, false) : a;
        if (tables != nullptr) {
            entries = tables->betTable != nullptr ? tables->betTable->entryCount : tables->blockTable.size();
        }
        ReleaseArchivePtr(a);
    }
    HVFILE file = nullptr;
    if (VFileOpenFileEx(archive, kListfileName, nullptr, 0x10, &file, nullptr, -1) == 0) {
        return false;
    }
    const int64_t claimed = VFileGetFileSize(file);
    VFileCloseFile(file);
    // For 100 entries the limit is 1026 * 116 = 119016 bytes.
    if (claimed < 0 || static_cast<uint64_t>(claimed) > kMaxListfileLineBytes * (entries + 16)) {
        std::fprintf(stderr, "Listfile of %lld bytes is too large for %llu entries\n", static_cast<long long>(claimed),
                     static_cast<unsigned long long>(entries));
        return false;
    }
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!VFileLoadFile64(archive, kListfileName, &buffer, &size, 1, 0x10)) {
        return false;
    }
    ParseListfileText(static_cast<const char*>(buffer), size, store);
    VFileUnloadFile(buffer);
    return true;
}

NameWalker::NameWalker(const std::vector<std::string>* store) : m_store(store), m_specialsLeft(SpecialFileNames()) {}

bool NameWalker::Next() {
    if (m_store != nullptr && m_cursor < m_store->size()) {
        m_name = (*m_store)[m_cursor++];
        // A special name met in the store is struck off, so the second phase does not yield it
        // again. It counts as special only at that first meeting; a repeat in the store is an
        // ordinary name.
        auto it = std::find(m_specialsLeft.begin(), m_specialsLeft.end(), m_name);
        m_special = it != m_specialsLeft.end();
        if (m_special) {
            m_specialsLeft.erase(it);
        }
        return false;
    }
    if (m_specialsLeft.empty()) {
        return true;
    }
    m_name = m_specialsLeft.front();
    m_specialsLeft.erase(m_specialsLeft.begin());
    m_special = true;
    return false;
}

}  // namespace Vellio
}  // namespace Valdrex
