/*
 * Works on the text alone and never asks the file system, so "." and ".." stay as written.
 */
#include "platform/path_text.h"

namespace Platform {

std::string JoinPath(const std::string& folder, const std::string& name) {
    const std::size_t start = name.find_first_not_of('/');
    const std::string tail = start == std::string::npos ? std::string() : name.substr(start);
    if (folder.empty()) return tail;
    if (folder.back() == '/') return folder + tail;
    return folder + "/" + tail;
}

std::string ParentFolder(const std::string& path, const char* separators) {
    std::size_t end = path.find_last_of(separators);
    if (end == std::string::npos) return std::string();
    while (end > 0 && std::string(separators).find(path[end - 1]) != std::string::npos) --end;
    // `end` is 0 when nothing but separators came before the name: "/a" and "//a" give "/", while
    // "/a//b" gives "/a".
    return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

}  // namespace Platform
