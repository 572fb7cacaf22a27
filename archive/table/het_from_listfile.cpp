#include "archive/table/het_table.h"

#include "archive/handle/vellio_archive.h"
#include "archive/special/listfile.h"

#include <memory>
#include <string>
#include <vector>

// Kept apart from the HET table itself: reading "(listfile)" goes through
// the archive's file API, which the table code does not otherwise need.

namespace Valdrex {
namespace Vellio {

bool BuildHetFromListfile(VellioArchive* archive, const char* text, uint64_t length, bool dropHashTable) {
    if (archive->betTable == nullptr) {
        return false;
    }
    auto names = std::make_unique<std::vector<std::string>>();
    if (text != nullptr) {
        SetListfileText(names.get(), text, length);
    } else if (archive->handle == 0 || !LoadListfile(names.get(), archive->handle)) {
        return false;
    }
    const bool built = BuildHetFromNames(archive, *names, SpecialFileNames(), dropHashTable);
    if (archive->nameListUsers <= 0) {
        archive->listfileNames = std::move(names);
    }
    return built;
}

}  // namespace Vellio
}  // namespace Valdrex
