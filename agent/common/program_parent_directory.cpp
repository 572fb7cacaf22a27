/*
 * Derives the parent folder in a writable copy of the path, and a function-local static keeps the
 * first result for later callers.
 */
#include "agent/common/program_parent_directory.h"

#include "core/file/path.h"
#include "core/file/program_paths.h"
#include "platform/path_text.h"

#include <vector>

namespace Agent {

std::string ParentOfProgramDirectory(const std::string& programDirectory) {
    std::vector<char> path(programDirectory.begin(), programDirectory.end());
    // The in-place strip needs a terminated C string: "C:\Games\App\" loses its last separator,
    // and the result is "C:/Games".
    path.push_back('\0');
    Valdrex::File::StripTrailingSeparator(path.data());
    std::string parent = Platform::ParentFolder(path.data(), "/\\");
    for (char& c : parent)
        if (c == '\\') c = '/';
    return parent;
}

const std::string& GetProgramParentDirectory() {
    static const std::string parent = [] {
        char directory[1024];
        // A failed lookup is kept as well: the empty string stays for the whole process.
        if (!Valdrex::App::GetProgramDirectory(directory, sizeof directory)) return std::string();
        return ParentOfProgramDirectory(directory);
    }();
    return parent;
}

}  // namespace Agent
