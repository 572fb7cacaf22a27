// The loaded images of the process (the executable, shared libraries, the
// vDSO), each with its address range, identifier, version and the ELF build
// id standing in for a module UUID, and the function symbols of its file.
//
// A crash may come while another thread holds the dynamic loader's lock
// (inside dlopen, dladdr or a dl_iterate_phdr callback), and that thread is
// then held still for good; so nothing a crash report calls asks the
// loader. The images are taken instead into a snapshot, outside any crash:
// when the crash handler is installed (or the unwinder loaded) and again
// whenever the list of images has changed since (RefreshModuleSnapshotIfStale,
// which the handler's signal thread calls about once a second). Reading a
// snapshot takes no lock and allocates nothing; each image's symbols are
// read once with the core's ELF reader from its file and kept with the
// file's mapping, and its unwind table is handed to the unwinder.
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

// Every image of the snapshot in ascending header order (at most 512).
void EnumerateModules(ModuleCallback callback, void* context);

// The image of the snapshot that holds `address`; false when none does.
bool FindModule(uint64_t address, ModuleInfo* out);

// The function symbol of the snapshot's image at `address` that starts
// closest before it within the same segment: its start and its raw name
// (valid for the rest of the process). False without one.
bool FindModuleSymbol(uint64_t address, uint64_t* symbolStart, const char** name);

// Whether the unwinder has the unwind table of the image that holds
// `address`: only then may it step there without asking the loader.
bool HasUnwindTable(uint64_t address);

// Takes a new snapshot of the loaded images; outside a crash only (it
// takes the loader's lock, reads files and allocates). Safe from any
// thread; the first call of any lookup takes one when none was taken.
void RefreshModuleSnapshot();

// Takes a new snapshot when images were loaded or unloaded since the last
// one; the check itself reads the loader's list without its lock.
void RefreshModuleSnapshotIfStale();

// The identifier of an image: the main program's bundle identifier when it
// was given, else the last component of the path.
void GetModuleIdentifier(const char* path, char* out, size_t size);

// Identifier and version of the main executable (from its bundle's
// Info.plist, read before a crash); empty texts restore the defaults.
void SetMainModuleDetails(const char* identifier, const char* version);

// Reads the main bundle's identifier and version from its Info.plist for
// SetMainModuleDetails (before any crash: it parses a file); the version
// is GetModuleVersion of the main bundle.
void LoadMainModuleDetails();

// The version of a shared library from the numbers after ".so." in its file
// name ("libstdc++.so.6.0.30" gives "6.0.30"), "0.0.0" without.
void VersionFromFileName(const char* path, char* out, size_t size);

}  // namespace Debug
}  // namespace Valdrex
