#include "archive/special/listfile.h"

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"

#include <algorithm>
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
        if (i + 1 < length && text[i + 1] == '\n') {
            ++i;
        }
        start = i + 1;
    }
}

void SetListfileText(std::vector<std::string>* store, const char* text, uint64_t length) {
    std::vector<std::string> names;
    ParseListfileText(text, length, &names);
    store->swap(names);
}

bool LoadListfile(std::vector<std::string>* store, HVARCHIVE archive) {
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
