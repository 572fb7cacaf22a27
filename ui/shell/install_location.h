// Joining the folder the user chose with the install folder's name, within
// the 1,025-character buffer the install path has always had: a longer
// path is refused with a message instead of being cut short, which would
// install into some other folder.
#pragma once

#include <cstddef>
#include <string>

namespace Bootstrapper {

constexpr size_t kInstallPathBufferSize = 1025;

// `chosen` and `folderName` with one "/" between them. False, with
// `error`, when the result would not fit the buffer with its terminator.
bool JoinInstallLocation(const std::string& chosen, const std::string& folderName, std::string* joined,
                         std::string* error);

}  // namespace Bootstrapper
