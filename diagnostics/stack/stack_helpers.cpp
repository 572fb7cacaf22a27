/*
 * Small services built on stack capture and on module and symbol lookup, independent of each other
 * except that HashStack takes its offsets from GetImageOffset. FindSymbolInImage calls the dynamic
 * loader, which takes its lock, so it must not run while a held thread may own that lock.
 */
#include "diagnostics/stack/stack_helpers.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/debug/elf_symbols.h"
#include "core/hash/md5.h"
#include "diagnostics/stack/modules.h"
#include "diagnostics/stack/stack_capture.h"
#include "diagnostics/stack/symbols.h"
#include "platform/thread_name.h"

namespace Valdrex {
namespace Debug {

// Must not be inlined, because the skip of one frame counts on this function having its own. The
// local array limits the result to 256 addresses even for a larger capacity.
__attribute__((noinline)) int CaptureOwnStack(uint64_t* addresses, int capacity) {
    if (addresses == nullptr || capacity <= 0) return 0;
    StackFrame frames[256];
    // Skips the return into this function: frame 0 is the return into our caller.
    const int n = CaptureStackFramePointers(CurrentThreadId(), 1, frames, capacity < 256 ? capacity : 256);
    for (int i = 0; i < n; ++i) addresses[i] = frames[i].returnAddress;
    return n;
}

// An address equal to the image's start also gives 0, so the result alone does not tell the two
// cases apart.
uint64_t GetImageOffset(uint64_t address) {
    ModuleInfo module;
    return FindModule(address, &module) ? address - module.headerAddress : 0;
}

void HashStack(ThreadId thread, uint8_t digest[16]) {
    std::memset(digest, 0, 16);
    if (thread == 0) return;
    StackFrame frames[50];
    const int n = CaptureStack(thread, 0, frames, 50);
    uint8_t offsets[50 * 4];
    for (int i = 0; i < n; ++i) {
        // Offsets do not change with the load address, so the same stack hashes alike in another
        // run. Each is cut to its low 32 bits and stored low byte first: 0x12345 becomes 45 23 01
        // 00. A frame in no image counts as 0.
        const uint32_t offset = static_cast<uint32_t>(GetImageOffset(frames[i].returnAddress));
        for (int b = 0; b < 4; ++b) offsets[i * 4 + b] = static_cast<uint8_t>(offset >> (8 * b));
    }
    Hash::MD5(digest, offsets, static_cast<size_t>(n) * 4);
}

uint64_t FindSymbolInImage(const char* libraryPath, const char* name) {
    if (libraryPath == nullptr || name == nullptr) return 0;
    // RTLD_NOLOAD gives a handle only for an image that is already loaded, so the query never
    // brings one in; dlclose gives back the reference taken here.
    if (void* image = ::dlopen(libraryPath, RTLD_NOW | RTLD_NOLOAD)) {
        void* symbol = ::dlsym(image, name);
        ::dlclose(image);
        if (symbol != nullptr) return reinterpret_cast<uint64_t>(symbol);
    }
    // Not exported: the image file's own table, moved by the load bias.
    struct Find {
        const char* path;
        uint64_t bias;
        bool found;
    } find{libraryPath, 0, false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            Find* f = static_cast<Find*>(data);
            // The path must equal the loader's spelling exactly; another path to the same file is
            // not found. Returning 1 ends the iteration.
            if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, f->path) != 0) return 0;
            f->bias = info->dlpi_addr;
            f->found = true;
            return 1;
        },
        &find);
    if (!find.found) return 0;
    const int fd = ::open(libraryPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    uint64_t address = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            ReadElfFunctionSymbols(static_cast<const uint8_t*>(map), static_cast<uint64_t>(st.st_size),
                                   [&](uint64_t value, const char* symbol) {
                                       // The first match wins. Symbol values are relative to the
                                       // image: 0x1200 with a bias of 0x7f0000000000 gives
                                       // 0x7f0000001200.
                                       if (address == 0 && std::strcmp(symbol, name) == 0) address = value + find.bias;
                                   });
            ::munmap(map, static_cast<size_t>(st.st_size));
        }
    }
    ::close(fd);
    return address;
}

// Takes the address as it is, without the step back used for return addresses; with no symbol the
// thread keeps its name.
void NameThreadAfterSymbol(uint64_t address) {
    SymbolInfo symbol;
    if (LookupSymbol(address, &symbol) && symbol.name[0] != '\0') Platform::SetCurrentThreadName(symbol.name);
}

}  // namespace Debug
}  // namespace Valdrex
