// Names that reach the disk (files of a directory archive, sub-paths of its
// views, files extracted through the file API) must stay inside their base
// folder whatever an archive or a caller put in them. A safe name is
// relative, not empty, free of NUL, and each of its components ("/" and
// "\" both separate) is neither empty, "." nor "..".
#pragma once

#include <cstddef>
#include <string>

namespace Valdrex {
namespace Vellio {

// `length` bytes of `name` (a NUL inside them makes the name unsafe).
bool IsSafeRelativeName(const char* name, std::size_t length);
bool IsSafeRelativeName(const char* name);

// The name with "/" separators, for the disk.
std::string DiskFormOfName(const char* name);

}  // namespace Vellio
}  // namespace Valdrex
