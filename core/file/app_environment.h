// The core library's view of the running application: its bundle, the
// temporary and per-user folders, unique temporary folders and files, its
// arguments, and opening a web link. GetProgramDirectory
// (core/file/program_paths.h) takes its bundle path from here. Functions
// fill caller buffers and answer a bool; a failed lookup leaves the buffer
// unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Valdrex {
namespace App {

// The program's arguments: `pointers` point into `texts`, where every
// argument is stored with its terminating 0.
struct ArgumentList {
    std::vector<char*> pointers;
    std::vector<char> texts;
};

// Autorelease pools have no counterpart here; the slot is cleared.
void CreateAutoreleasePool(void** slot);
void ReleaseAutoreleasePool(void** slot);

// Opens an http or https link with the URL-opener setting.
bool OpenURL(const char* url);

bool GetBundlePath(char* buffer, int capacity);
// The whole bundle path, however long; false (and `out` empty) when it
// cannot be read.
bool GetBundlePath(std::string* out);
// Capacity at least 1,024; created when missing. Emptied at restart.
bool GetTemporaryFolder(char* buffer, int capacity);
// A new folder "<prefix or Temp>_%08X" in the "Valdrex" folder of the
// temporary folder; a name that exists is never reused.
bool CreateUniqueTempFolder(const char* prefix, char* buffer, int capacity);
// A new empty file directory/prefix + eight random characters (mode 0600).
bool CreateTempFile(const char* directory, const char* prefix, char* outPath /* 1,024 bytes */);
bool GetSharedDataFolder(char* buffer, int capacity);
// The user's library of application data (~/.local/share), 1,024 bytes.
bool GetLibraryFolder(char* buffer);
bool GetArguments(ArgumentList* list);
// The realpath of `path`; empty when it cannot be resolved.
std::string ResolvePath(const char* path);

}  // namespace App
}  // namespace Valdrex
