// Symbol lookup for code addresses: the function that holds an address, its
// demangled name and the offset into it, and the image it lies in. Names
// come from the module snapshot (diagnostics/stack/modules.h): each image
// file's full symbol table, else its dynamic one, so a lookup never asks
// the dynamic loader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace Debug {

struct SymbolInfo {
    char name[512] = {};  // demangled; empty when no symbol is known
    uint64_t symbolAddress = 0;
    uint64_t offset = 0;  // address - symbol start
    char moduleIdentifier[64] = {};
    uint64_t moduleBase = 0;
};

// All fields zero first; false when no image holds the address.
bool LookupSymbol(uint64_t address, SymbolInfo* out);

// For a return address: the symbol of the call before it (address - 1),
// since a call that never returns may be the last instruction of its
// function; the offset is still counted from `address`.
bool LookupReturnAddress(uint64_t address, SymbolInfo* out);

// The readable form of a C++ symbol name; other names unchanged, an empty
// name empty.
void Demangle(const char* name, char* out, size_t size);

// The readable form of a type's name as type_info gives it ("St13runtime_error").
void DemangleType(const char* name, char* out, size_t size);

// The address of a function by name in any loaded image; 0 when unknown.
// Asks the loader (dlsym): not for a crash in progress.
uint64_t FindFunction(const char* name);

}  // namespace Debug
}  // namespace Valdrex
