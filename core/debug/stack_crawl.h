// The core library's symboliser and thread dump. Symbolising turns a code
// address into a demangled function name and an offset: the symbols of the
// image segment that holds the address are read from the image file on the
// first miss and kept for the rest of the process (a table of address and
// name pairs in address order, each loaded range closed by an end marker,
// names in a pool of 64 KiB blocks); names are demangled by "/usr/bin/c++filt"
// running on a pseudo-terminal, started once and kept. One mutex serialises
// all of it. Nothing in a normal run uses this (crash reports use the
// crash handler's own symbol lookup).
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_StackCrawl {

// Fills `name` with the demangled name ("" when no symbol is known) and
// `offset` with address - symbol start; `module` and `line`, when given,
// are cleared. Nothing for a null buffer or size 0.
void SymbolizeAddress(uint64_t address, char* name, size_t size, uint32_t* offset, char* module, int flag,
                      int* line);

// Writes all of `text`; false (and a line on standard error) on a short write.
bool WriteLine(int fd, const char* text);
// Reads one line (at most size - 2 characters) into `buffer`, which then
// ends with "\n" and a zero; false on an error other than EINTR.
bool ReadLine(int fd, char* buffer, size_t size);
// Starts `program` (an existing file) with up to four arguments on a new
// pseudo-terminal without echo or newline translation; its descriptor, or
// -1. A child whose exec fails ends with 127.
int CreatePseudoTTY(const char* program, const char* arg1 = nullptr, const char* arg2 = nullptr,
                    const char* arg3 = nullptr, const char* arg4 = nullptr);

// Frees the symbol table and name pool and closes the demangler.
void ReleaseSymbols();

// The calling thread's stack as text: "Thread 1 0x%08x (Current)\n", then
// "%3d 0x%08llx %s+%u\n" per symbolised frame or "%3d 0x%08llx\n", and
// "\n\n\n". With flag bit 0 the other threads follow, "Thread %d 0x%08x\n"
// and their frames, each held still while its stack is read. At most
// `frameLimit` frames (0: 256), after skipping `skip` and the dump's own. A new malloc'd text
// the caller frees.
char* DumpThreads(uint32_t flags, int frameLimit, int skip);

// Return addresses along the calling thread's frame-pointer chain.
int CaptureOwnFrames(uint64_t* addresses, int capacity, int skip);

}  // namespace System_StackCrawl
