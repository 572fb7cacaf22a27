/*
 * Trims the slashes where the two parts meet, joins them with one and checks the length before
 * handing the path over, so `joined` is written only on success.
 */
#include "ui/shell/install_location.h"

namespace Bootstrapper {

bool JoinInstallLocation(const std::string& chosen, const std::string& folderName, std::string* joined,
                         std::string* error) {
    // A lone "/" is kept so that the root stays usable: "/opt//" becomes "/opt", while "/" with
    // "App" gives "/App".
    std::string base = chosen;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string name = folderName;
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    std::string path = base;
    if (!name.empty()) path += (path.empty() || path.back() == '/' ? "" : "/") + name;
    // The extra 1 is the terminator: 1,024 characters pass, 1,025 are refused.
    if (path.size() + 1 > kInstallPathBufferSize) {
        if (error != nullptr) {
            *error = "Choose folder - the install path would have " + std::to_string(path.size()) +
                     " characters, more than " + std::to_string(kInstallPathBufferSize - 1);
        }
        return false;
    }
    *joined = path;
    return true;
}

}  // namespace Bootstrapper
