#include "tools/msgtable/message_table_builder.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <sstream>

namespace MsgTable {

namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsLocaleCode(const std::string& s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), IsLetter);
}

[[noreturn]] void Fail(size_t line, const std::string& what) {
    throw SourceError("line " + std::to_string(line) + ": " + what);
}

std::vector<std::string> SplitWords(const std::string& s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void SetU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t CheckedOffset(size_t v) {
    if (v > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw SourceError("table larger than 2 GiB");
    return static_cast<uint32_t>(v);
}

}  // namespace

TableSource ParseSource(const std::string& content) {
    TableSource src;
    std::map<uint32_t, std::string>* current = nullptr;
    std::istringstream in(content);
    std::string line;
    size_t lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') Fail(lineNo, "carriage return in line");
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("table ", 0) == 0) {
            if (!src.tag.empty()) Fail(lineNo, "second table line");
            src.tag = line.substr(6);
            if (src.tag.size() != 3 || !std::all_of(src.tag.begin(), src.tag.end(), IsLetter))
                Fail(lineNo, "table tag must be three letters");
            continue;
        }
        if (line.rfind("locales ", 0) == 0) {
            if (!src.locales.empty()) Fail(lineNo, "second locales line");
            std::set<std::string> seen;
            for (const std::string& w : SplitWords(line.substr(8))) {
                LocaleEntry e;
                size_t eq = w.find('=');
                e.code = w.substr(0, eq);
                if (eq != std::string::npos) e.shares = w.substr(eq + 1);
                if (!IsLocaleCode(e.code) || (eq != std::string::npos && !IsLocaleCode(e.shares)))
                    Fail(lineNo, "bad locale entry '" + w + "'");
                if (!seen.insert(e.code).second) Fail(lineNo, "locale listed twice: " + e.code);
                src.locales.push_back(e);
            }
            for (const LocaleEntry& e : src.locales) {
                if (e.shares.empty()) continue;
                auto it = std::find_if(src.locales.begin(), src.locales.end(),
                                       [&](const LocaleEntry& o) { return o.code == e.shares; });
                if (it == src.locales.end() || !it->shares.empty())
                    Fail(lineNo, e.code + " shares a locale without its own block");
            }
            continue;
        }
        if (line[0] == '[') {
            if (line.size() != 6 || line[5] != ']') Fail(lineNo, "bad locale header");
            std::string code = line.substr(1, 4);
            auto it = std::find_if(src.locales.begin(), src.locales.end(),
                                   [&](const LocaleEntry& o) { return o.code == code; });
            if (it == src.locales.end() || !it->shares.empty())
                Fail(lineNo, "texts for a locale without its own block: " + code);
            if (src.texts.count(code) != 0) Fail(lineNo, "second block for " + code);
            current = &src.texts[code];
            continue;
        }
        size_t sp = line.find(' ');
        if (current == nullptr) Fail(lineNo, "text before any locale header");
        if (sp == 0 || sp == std::string::npos || sp + 1 >= line.size())
            Fail(lineNo, "expected 'NUMBER TEXT'");
        const std::string digits = line.substr(0, sp);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            digits.size() > 9)
            Fail(lineNo, "bad message number '" + digits + "'");
        uint32_t number = static_cast<uint32_t>(std::stoul(digits));
        if (!current->emplace(number, line.substr(sp + 1)).second)
            Fail(lineNo, "number " + digits + " given twice");
    }
    if (src.tag.empty()) Fail(lineNo, "no table line");
    if (src.locales.empty()) Fail(lineNo, "no locales line");
    const std::map<uint32_t, std::string>* reference = nullptr;
    std::string referenceCode;
    for (const LocaleEntry& e : src.locales) {
        if (!e.shares.empty()) continue;
        auto it = src.texts.find(e.code);
        if (it == src.texts.end()) Fail(lineNo, "no texts for " + e.code);
        if (reference == nullptr) {
            reference = &it->second;
            referenceCode = e.code;
            continue;
        }
        for (const auto& kv : *reference)
            if (it->second.count(kv.first) == 0)
                Fail(lineNo, e.code + " lacks number " + std::to_string(kv.first));
        for (const auto& kv : it->second)
            if (reference->count(kv.first) == 0)
                Fail(lineNo, e.code + " has number " + std::to_string(kv.first) + " that " +
                                 referenceCode + " lacks");
    }
    return src;
}

std::vector<uint8_t> BuildTable(const TableSource& src) {
    std::vector<uint8_t> out;
    std::vector<uint32_t> numbers;
    for (const LocaleEntry& e : src.locales) {
        if (e.shares.empty()) {
            for (const auto& kv : src.texts.at(e.code)) numbers.push_back(kv.first);
            break;
        }
    }
    for (char c : src.tag) out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
    PutU32(out, CheckedOffset(src.locales.size()));
    PutU32(out, CheckedOffset(numbers.size()));
    for (uint32_t n : numbers) PutU32(out, n);

    const size_t directory = out.size();
    for (const LocaleEntry& e : src.locales) {
        for (char c : e.code) out.push_back(static_cast<uint8_t>(c));
        PutU32(out, 0);  // block offset, set below
    }
    std::map<std::string, uint32_t> blockAt;
    for (const LocaleEntry& e : src.locales) {
        if (!e.shares.empty()) continue;
        const size_t block = out.size();
        blockAt[e.code] = CheckedOffset(block);
        const auto& texts = src.texts.at(e.code);
        out.resize(out.size() + 4 * numbers.size());
        size_t index = 0;
        for (uint32_t n : numbers) {
            SetU32(out, block + 4 * index++, CheckedOffset(out.size() - block));
            const std::string& t = texts.at(n);
            out.insert(out.end(), t.begin(), t.end());
            out.push_back(0);
        }
    }
    for (size_t i = 0; i < src.locales.size(); ++i) {
        const LocaleEntry& e = src.locales[i];
        SetU32(out, directory + 8 * i + 4, blockAt.at(e.shares.empty() ? e.code : e.shares));
    }
    CheckedOffset(out.size());
    return out;
}

std::string EmitCpp(const std::vector<uint8_t>& table, const std::string& nameSpace,
                    const std::string& symbol) {
    std::string s;
    s += "// Generated by msgtable_gen from the message text source: do not edit.\n";
    s += "#include <cstddef>\n\nnamespace " + nameSpace + " {\n\n";
    s += "extern const unsigned char " + symbol + "[];\n";
    s += "extern const std::size_t " + symbol + "Size;\n\n";
    s += "const unsigned char " + symbol + "[] = {";
    char buf[8];
    for (size_t i = 0; i < table.size(); ++i) {
        s += (i % 16 == 0) ? "\n   " : "";
        std::snprintf(buf, sizeof buf, " 0x%02x,", table[i]);
        s += buf;
    }
    s += "\n};\n\nconst std::size_t " + symbol + "Size = sizeof(" + symbol + ");\n\n}  // namespace " +
         nameSpace + "\n";
    return s;
}

}  // namespace MsgTable
