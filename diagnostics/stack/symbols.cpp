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

bool Lookup(uint64_t probe, uint64_t address, SymbolInfo* out) {
    *out = SymbolInfo{};
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    if (probe == 0 || ::dladdr(reinterpret_cast<void*>(probe), &info) == 0) return false;
    out->moduleBase = reinterpret_cast<uint64_t>(info.dli_fbase);
    GetModuleIdentifier(info.dli_fname, out->moduleIdentifier, sizeof out->moduleIdentifier);
    ModuleInfo module;
    if (FindModule(probe, &module)) CopyText(out->moduleIdentifier, sizeof out->moduleIdentifier, module.identifier);
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        Demangle(info.dli_sname, out->name, sizeof out->name);
        out->symbolAddress = reinterpret_cast<uint64_t>(info.dli_saddr);
        out->offset = address - out->symbolAddress;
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
    char* readable = name[0] == '_' && name[1] == 'Z' ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr;
    CopyText(out, size, status == 0 && readable != nullptr ? readable : name);
    std::free(readable);
}

void DemangleType(const char* name, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    if (name == nullptr || name[0] == '\0') return;
    int status = -1;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    CopyText(out, size, status == 0 && readable != nullptr ? readable : name);
    std::free(readable);
}

uint64_t FindFunction(const char* name) {
    return reinterpret_cast<uint64_t>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace Debug
}  // namespace Valdrex
