/*
 * Resolves code addresses to image, function and offset, and makes C++ names readable. Both
 * address lookups go through Lookup, which asks the module snapshot and passes the raw name to
 * Demangle. FindFunction goes the other way, from name to address, and uses the loader instead.
 */
#include "diagnostics/stack/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "diagnostics/stack/modules.h"

namespace Valdrex {
namespace Debug {
namespace {

void CopyText(char* out, size_t size, const char* text) {
    if (size == 0) return;
    size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i) out[i] = text[i];
    out[i] = '\0';
}

// From the module snapshot only: the loader's dladdr takes its lock, which a
// held thread may own.
bool Lookup(uint64_t probe, uint64_t address, SymbolInfo* out) {
    *out = SymbolInfo{};
    // The probe selects image and symbol, the address only sets the offset: return address 0x1050
    // is probed at 0x104f and, in a function starting at 0x1000, gives offset 0x50. An image
    // without a matching symbol still returns true, with an empty name.
    ModuleInfo module;
    if (probe == 0 || !FindModule(probe, &module)) return false;
    out->moduleBase = module.headerAddress;
    CopyText(out->moduleIdentifier, sizeof out->moduleIdentifier, module.identifier);
    uint64_t start = 0;
    const char* name = nullptr;
    if (FindModuleSymbol(probe, &start, &name)) {
        Demangle(name, out->name, sizeof out->name);
        out->symbolAddress = start;
        out->offset = address - start;
    }
    return true;
}

}  // namespace

bool LookupSymbol(uint64_t address, SymbolInfo* out) {
    return out != nullptr && Lookup(address, address, out);
}

bool LookupReturnAddress(uint64_t address, SymbolInfo* out) {
    return out != nullptr && address != 0 && Lookup(address - 1, address, out);
}

void Demangle(const char* name, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    if (name == nullptr || name[0] == '\0') return;
    int status = -1;
    // The prefix test matters because the demangler also accepts bare type codes: a C function
    // named "i" would come out as "int".
    char* readable = name[0] == '_' && name[1] == 'Z' ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr;
    CopyText(out, size, status == 0 && readable != nullptr ? readable : name);
    std::free(readable);
}

void DemangleType(const char* name, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    if (name == nullptr || name[0] == '\0') return;
    int status = -1;
    // Type names carry no _Z prefix, so each goes to the demangler, and the raw name is kept if
    // that fails.
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    CopyText(out, size, status == 0 && readable != nullptr ? readable : name);
    std::free(readable);
}

uint64_t FindFunction(const char* name) {
    // The name must be the one in the symbol table, so a C++ function needs its mangled form.
    return reinterpret_cast<uint64_t>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace Debug
}  // namespace Valdrex
