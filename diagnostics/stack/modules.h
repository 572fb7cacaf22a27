// The loaded images of the process (the executable, shared libraries, the
// vDSO) as the dynamic loader lists them, each with its address range,
// identifier, version and the ELF build id standing in for a module UUID.
// Listing needs no allocation; it takes the loader's own lock, so it must
// not run while a held thread is inside dlopen.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Debug {

struct ModuleInfo {
    uint64_t headerAddress = 0;  // where the ELF header is mapped
    uint64_t textSize = 0;       // from the header to the end of the last executable segment
    char version[32] = {};
    char identifier[64] = {};
    char path[256] = {};
    uint8_t uuid[16] = {};  // the first 16 bytes of the GNU build id; zeros without one
};

using ModuleCallback = void (*)(const ModuleInfo& module, void* context);

// Every loaded image in ascending header order (at most 512).
void EnumerateModules(ModuleCallback callback, void* context);

// The image that holds `address`; false when none does.
bool FindModule(uint64_t address, ModuleInfo* out);

// The identifier of an image: the main program's bundle identifier when it
// was given, else the last component of the path.
void GetModuleIdentifier(const char* path, char* out, size_t size);

// Identifier and version of the main executable (from its bundle's
// Info.plist, read before a crash); empty texts restore the defaults.
void SetMainModuleDetails(const char* identifier, const char* version);

// Reads the main bundle's identifier and version from its Info.plist for
// SetMainModuleDetails (before any crash: it parses a file). The version is
// the first of "ValdrexFileVersion", "CFBundleShortVersion",
// "CFBundleShortVersionString", "Bundle versions string, short",
// "CFBundleVersion", "Bundle version": a text as it is, a number v as
// "v>>16.(v>>8)&0xFF.v&0xFF".
void LoadMainModuleDetails();

// The version of a shared library from the numbers after ".so." in its file
// name ("libstdc++.so.6.0.30" gives "6.0.30"), "0.0.0" without.
void VersionFromFileName(const char* path, char* out, size_t size);

}  // namespace Debug
}  // namespace Valdrex
