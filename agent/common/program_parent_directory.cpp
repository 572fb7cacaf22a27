#include "agent/common/program_parent_directory.h"

#include "core/file/path.h"
#include "core/file/program_paths.h"

#include <vector>

namespace Agent {

std::string ParentOfProgramDirectory(const std::string& programDirectory) {
    std::vector<char> path(programDirectory.begin(), programDirectory.end());
    path.push_back('\0');
    Valdrex::File::StripTrailingSeparator(path.data());
    const char* last = Valdrex::File::FindLastSeparator(path.data(), path.size());
    if (last == nullptr) return std::string();
    // The parent of "/opt" is the root, not the empty text.
    const size_t length = last == path.data() ? 1 : static_cast<size_t>(last - path.data());
    std::string parent(path.data(), length);
    for (char& c : parent)
        if (c == '\\') c = '/';
    return parent;
}

const std::string& GetProgramParentDirectory() {
    static const std::string parent = [] {
        char directory[1024];
        if (!Valdrex::App::GetProgramDirectory(directory, sizeof directory)) return std::string();
        return ParentOfProgramDirectory(directory);
    }();
    return parent;
}

}  // namespace Agent
