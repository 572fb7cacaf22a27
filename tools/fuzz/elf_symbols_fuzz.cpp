// Fuzz target for the core symboliser's ELF symbol reader: any bytes either
// answer false or list symbols, and every name handed out ends inside the
// input.
#include "core/debug/elf_symbols.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* begin = reinterpret_cast<const char*>(data);
    Valdrex::Debug::ReadElfFunctionSymbols(data, size, [&](std::uint64_t, const char* name) {
        if (name < begin || name >= begin + size) std::abort();
        if (std::memchr(name, '\0', static_cast<std::size_t>(begin + size - name)) == nullptr) std::abort();
    });
    return 0;
}
