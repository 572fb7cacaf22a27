// "(listfile)": the names of an archive's files, one per line as stored
// ("\" separators), since the tables hold only hashes. A line ends at "\r"
// or "\n", and a "\n" directly after that terminator belongs to it, so
// "\r\n" and "\n\n" each end one line; text after the last terminator is
// not a name. The writer ends every line with "\r\n".
//
// The listfile-name store of an archive is VellioArchive::listfileNames,
// filled on the first name-list acquisition. The name walker yields the
// store's names and then the special names the store lacked.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "archive/handle/archive_handle.h"

namespace Valdrex {
namespace Vellio {

constexpr const char* kListfileName = "(listfile)";
constexpr const char* kAttributesName = "(attributes)";
constexpr const char* kSignatureName = "(signature)";
constexpr const char* kPatchMetadataName = "(patch_metadata)";

// "(signature)", "(listfile)", "(attributes)": the names a walk adds.
const std::vector<std::string>& SpecialFileNames();

// Appends the names of the text to `store` (empty names included).
void ParseListfileText(const char* text, uint64_t length, std::vector<std::string>* store);
// Replaces the store's names by those of the text.
void SetListfileText(std::vector<std::string>* store, const char* text, uint64_t length);
// The longest line a listfile needs: a name of the longest path the
// library takes and its line end.
constexpr uint64_t kMaxListfileLineBytes = 1026;

// Reads "(listfile)" of the archive (searched with flags 16) into the
// store; false when it does not open or read, or is larger than
// kMaxListfileLineBytes per block (and 16 more lines).
bool LoadListfile(std::vector<std::string>* store, HVARCHIVE archive);

class NameWalker {
public:
    explicit NameWalker(const std::vector<std::string>* store);
    // The next name; true at the end.
    bool Next();
    // Back to the first name; the special names already met stay met.
    void Reset() { m_cursor = 0; }

    const std::string& name() const { return m_name; }
    bool isSpecial() const { return m_special; }

private:
    std::string m_name;
    bool m_special = false;
    const std::vector<std::string>* m_store;
    std::size_t m_cursor = 0;
    std::vector<std::string> m_specialsLeft;
};

}  // namespace Vellio
}  // namespace Valdrex
