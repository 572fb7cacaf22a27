// The small process operations of the core debug facility, usable on the
// way to the end of a process: closing a descriptor, ending at once,
// making a folder, opening a file for reading and writing, and a bundle's
// executable. (Starting a program with one argument is StartProgram of
// project_registration.h.)
#pragma once

#include <cstddef>

namespace Valdrex {
namespace Debug {

// Closes `fd`; nothing for -1.
void CloseDescriptor(int fd);
// Ends the process with `code` at once, without exit handlers.
[[noreturn]] void EndProcess(int code);
// Makes the folder with mode 0777 (less the file-creation mask); true when
// it was made or exists already as a folder.
bool MakeFolder(const char* path);
// Opens the file for reading and writing, created (mode 0777 less the
// mask) when missing; never through a symbolic link. The descriptor, or -1.
int OpenReadWrite(const char* path);
// The executable of a bundle into `out` (at most size - 1 characters);
// false, with "" in `out`, when the bundle names none or it is too long.
bool GetBundleExecutable(const char* bundlePath, char* out, size_t size);

}  // namespace Debug
}  // namespace Valdrex
