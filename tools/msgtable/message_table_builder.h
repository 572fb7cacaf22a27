// Build-time compiler of the error-message tables: parses the readable text
// source of one table and lays it out as the program's compiled table block.
// Used by the generator tool and by the tests, never by the program.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace MsgTable {

struct LocaleEntry {
    std::string code;    // four letters
    std::string shares;  // empty, or the code whose block this locale uses
};

struct TableSource {
    std::string tag;                   // three letters, "BTS" or "AGT"
    std::vector<LocaleEntry> locales;  // directory order
    // Texts by locale (locales that have their own block), then by number.
    std::map<std::string, std::map<uint32_t, std::string>> texts;
};

// A source file that does not follow the format; the text names the line.
class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the text format:
//   # comment line; blank lines are skipped
//   table TAG
//   locales deDE enGB=enUS enUS ...     (one line; CODE=OTHER shares OTHER's block)
//   [CODE]                              (starts the texts of a locale)
//   NUMBER TEXT                         (the rest of the line, verbatim UTF-8)
// Every locale with its own block must hold exactly the same numbers.
TableSource ParseSource(const std::string& content);

// Lays the table out: tag, locale count, message count, ascending numbers,
// locale directory, then one block per locale that has its own texts, in
// directory order: text offsets from the block start, then the texts, each
// ended by a zero byte. All integers are 32-bit little-endian.
std::vector<uint8_t> BuildTable(const TableSource& source);

// The C++ source that defines `symbol` (the bytes) and `symbol`Size.
std::string EmitCpp(const std::vector<uint8_t>& table, const std::string& nameSpace,
                    const std::string& symbol);

}  // namespace MsgTable
