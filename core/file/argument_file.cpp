#include "core/file/argument_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/file/app_environment.h"

namespace Valdrex {
namespace App {

ProcessSerialNumber GetCurrentProcessSerialNumber() {
    ProcessSerialNumber serialNumber;
    serialNumber.lowLongOfPSN = static_cast<uint32_t>(::getpid());
    return serialNumber;
}

std::string MakeArgumentFileName(const ProcessSerialNumber& serialNumber) {
    char folder[1024];
    if (!GetTemporaryFolder(folder, sizeof folder)) return std::string();
    char name[64];
    std::snprintf(name, sizeof name, "com.valdrex.core.arguments-%08X%08X.plist",
                  static_cast<unsigned>(serialNumber.highLongOfPSN), static_cast<unsigned>(serialNumber.lowLongOfPSN));
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    return path + name;
}

bool SaveArgumentFile(const Platform::PlistValue& dictionary) {
    if (dictionary.type() != Platform::PlistValue::Type::Dict) return false;
    const std::string path = MakeArgumentFileName(GetCurrentProcessSerialNumber());
    if (path.empty()) return false;
    // The temporary folder may be one every user writes to: a name someone
    // else holds (a link to elsewhere, their file) is not ours to replace.
    struct stat existing;
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode) || existing.st_uid != ::geteuid()) return false;
        // The arguments may carry a session: never readable by others.
        if ((existing.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0) return false;
    } else if (errno != ENOENT) {
        return false;
    }
    return Platform::WritePlistFile(path, dictionary, nullptr);
}

}  // namespace App
}  // namespace Valdrex
