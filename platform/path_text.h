// Joining a folder and a name, and taking the folder part of a path, on
// path texts. Every module builds its paths with these two, so that a
// folder built by a join compares equal to the same folder cut from a path.
#pragma once

#include <string>

namespace Platform {

// `folder` + "/" + `name` with the leading separators of `name` dropped and
// no doubled separator; `name` alone when `folder` is empty.
std::string JoinPath(const std::string& folder, const std::string& name);

// The folder part of `path`: the text before its last separator (one of
// `separators`) without the separators that end it; "/" when that is the
// root, "" when `path` has no separator. Paths of archive names, where "\"
// separates too, pass "/\\".
std::string ParentFolder(const std::string& path, const char* separators = "/");

}  // namespace Platform
