/*
 * Strips known leading directories from source paths and finds the folder of the running bundle,
 * taking each path from a replaceable function with a built-in fallback. Registration derives a
 * prefix from one sample path and appends it to a fixed pool of terminated strings laid end to
 * end, which lookups scan in order of registration. The provider pointers are atomic, but the pool
 * and its end offset are plain shared state, so registering or clearing must not overlap a lookup.
 */
#include "core/file/program_paths.h"

#include "core/file/app_environment.h"
#include "core/file/file_api.h"
#include "core/file/path.h"
#include "core/string/string.h"
#include "core/string/string_compare.h"

#include <atomic>
#include <cstring>

namespace Valdrex {
namespace File {
namespace {

std::atomic<FullPathProvider> g_fullPath{nullptr};

bool FileApiFullPath(const char* path, char* buffer, std::size_t capacity, bool resolveLinks) {
    // The bound keeps the narrowing cast from cutting the capacity.
    return capacity <= 0xFFFFFFFFu && GetFullPath(path, buffer, static_cast<uint32_t>(capacity), resolveLinks);
}

constexpr std::size_t kPoolSize = 1024;
constexpr std::size_t kPartSize = 256;
char g_pool[kPoolSize];
// Offset of the first free byte; it stays at or below kPoolSize, so the space check's subtraction
// cannot wrap.
std::size_t g_poolEnd = 0;

}  // namespace

FullPathProvider SetFullPathProvider(FullPathProvider provider) { return g_fullPath.exchange(provider); }

void RegisterPathPrefix(const char* tail, const char* path) {
    FullPathProvider fullPath = g_fullPath.load();
    if (fullPath == nullptr) fullPath = &FileApiFullPath;
    if (tail == nullptr || path == nullptr) return;
    char normalTail[kPartSize];
    if (std::strlen(tail) >= sizeof normalTail) return;  // a cut tail would match the wrong part
    NormalizeSeparators(tail, normalTail, sizeof normalTail);
    char full[kPartSize];
    if (!fullPath(path, full, sizeof full, false)) return;
    NormalizeSeparators(full, full, sizeof full);
    std::size_t fullLength = std::strlen(full);
    std::size_t tailLength = std::strlen(normalTail);
    if (tailLength > fullLength) return;
    // With full path "/src/core/a.cpp" (15) and tail "core/a.cpp" (10), the prefix is the first 5
    // characters, "/src/", and takes 6 pool bytes with its terminator.
    std::size_t prefixLength = fullLength - tailLength;
    if (prefixLength == 0) return;  // an empty prefix strips nothing
    if (!String::EqualsNoCaseNullSafe(full + prefixLength, normalTail)) return;
    // The entry is the leading part of the full path, which may be longer
    // than the path as given: check what is actually appended.
    if (prefixLength + 1 > kPoolSize - g_poolEnd) return;
    std::memcpy(g_pool + g_poolEnd, full, prefixLength);
    g_pool[g_poolEnd + prefixLength] = '\0';
    g_poolEnd += prefixLength + 1;
}

const char* SkipRegisteredPrefix(const char* path) {
    if (path == nullptr) return path;
    for (std::size_t at = 0; at < g_poolEnd;) {
        const char* prefix = g_pool + at;
        std::size_t length = std::strlen(prefix);
        // The result points into the caller's string, so it lives only as long as that does.
        if (length > 0 && String::EqualsNoCaseN(path, prefix, length)) return path + length;
        at += length + 1;
    }
    return path;
}

void ClearPathPrefixes() { g_poolEnd = 0; }

}  // namespace File

namespace App {
namespace {

std::atomic<BundlePathProvider> g_bundlePath{nullptr};

bool EnvironmentBundlePath(char* buffer, std::size_t capacity) {
    return capacity <= 0x7FFFFFFF && GetBundlePath(buffer, static_cast<int>(capacity));
}

}  // namespace

BundlePathProvider SetBundlePathProvider(BundlePathProvider provider) { return g_bundlePath.exchange(provider); }

bool GetProgramDirectory(char* buffer, std::size_t capacity) {
    BundlePathProvider bundlePath = g_bundlePath.load();
    if (bundlePath == nullptr) bundlePath = &EnvironmentBundlePath;
    if (buffer == nullptr || capacity == 0) return false;
    char bundle[4096];
    if (!bundlePath(bundle, sizeof bundle)) return false;
    // Guarantees a terminator even if the provider filled the whole buffer.
    bundle[sizeof bundle - 1] = '\0';
    // For "/opt/App" the length is 5, separator included, so the caller needs 6 bytes.
    std::size_t dirLength = static_cast<std::size_t>(File::GetFileName(bundle) - bundle);
    if (dirLength + 1 > capacity) return false;  // a cut directory would name another folder
    File::Split(bundle, buffer, capacity, nullptr, 0);
    return true;
}

}  // namespace App
}  // namespace Valdrex
