/*
 * Links an executable to its application bundle and produces the version text for it. The bundle
 * path found by the first function decides the source in the second: empty leads to the file name,
 * anything else to the bundle's Info.plist.
 */
#include "diagnostics/stack/module_bundle.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>

#include <cstdint>
#include <initializer_list>

#include "diagnostics/stack/modules.h"
#include "platform/bundle.h"
#include "platform/plist.h"

namespace Valdrex {
namespace Debug {
namespace {

// Keeps at most size - 1 bytes, so a 32-byte buffer holds 31 characters; std::string::copy writes
// no terminator, hence the explicit one.
void CopyText(char* out, size_t size, const std::string& text) {
    if (out == nullptr || size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    text.copy(out, n);
    out[n] = '\0';
}

// For example, 66051 (0x010203) gives "1.2.3". The cast keeps 32 bits of the first part, so bits
// 48 and up of v are dropped.
std::string NumberVersion(uint64_t v) {
    return std::to_string(static_cast<uint32_t>(v >> 16)) + "." + std::to_string((v >> 8) & 0xFF) + "." +
           std::to_string(v & 0xFF);
}

}  // namespace

std::string FindBundleForExecutable(const std::string& path) {
    const std::string bundle = Platform::BundleForExecutable(path);
    if (bundle.empty()) return std::string();
    const std::string macos = bundle + "/Contents/MacOS/";
    // The size test also rejects a path that is only the folder prefix with no file name after it.
    if (path.size() <= macos.size() || path.compare(0, macos.size(), macos) != 0) return std::string();
    const std::string executable = Platform::BundleExecutablePath(bundle);
    if (executable.empty()) return std::string();
    char resolved[PATH_MAX];
    if (::realpath(executable.c_str(), resolved) == nullptr) return std::string();
    // Only the bundle's side is resolved here, so a path that still runs through a symbolic link
    // does not match.
    return ::strcasecmp(resolved, path.c_str()) == 0 ? bundle : std::string();
}

void GetModuleVersion(const std::string& bundle, const char* path, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    if (bundle.empty()) {
        VersionFromFileName(path, out, size);
        return;
    }
    Platform::PlistValue info;
    if (Platform::ReadBundleInfo(bundle, &info, nullptr)) {
        // Order matters: if "CFBundleShortVersion" is present but neither text nor integer, the
        // result is "0.0.0" even when "CFBundleVersion" holds a usable text.
        for (const char* key : {"ValdrexFileVersion", "CFBundleShortVersion", "CFBundleShortVersionString",
                                "Bundle versions string, short", "CFBundleVersion", "Bundle version"}) {
            const Platform::PlistValue* value = info.Find(key);
            if (value == nullptr) continue;
            if (const std::string* text = value->AsString()) {
                CopyText(out, size, *text);
                return;
            }
            if (const auto number = value->AsInteger()) {
                CopyText(out, size, NumberVersion(static_cast<uint64_t>(*number)));
                return;
            }
            break;  // the first present key decides, whatever its type
        }
    }
    // A bundle without a usable version key has the version number 0.
    CopyText(out, size, NumberVersion(0));
}

}  // namespace Debug
}  // namespace Valdrex
