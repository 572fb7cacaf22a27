/*
 * Keeps a picture of the loaded images that address, symbol and unwind lookups can use without
 * asking the loader. A refresh, serialised by g_refreshMutex, collects the images through
 * dl_iterate_phdr, describes each one, attaches its ImageTable and publishes the sorted Snapshot
 * with a release store to g_snapshot. Lookups load that pointer with acquire and search what it
 * points to; the published modules do not change afterwards. Tables are shared between snapshots
 * and neither is freed, so names and pointers taken from an old snapshot stay valid. Unwind tables
 * are registered only by a refresh that runs once the unwinder is loaded.
 */
#include "diagnostics/stack/modules.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/debug/elf_symbols.h"
#include "diagnostics/stack/module_bundle.h"
#include "diagnostics/stack/safe_memory.h"
#include "diagnostics/stack/stack_capture.h"
#include "platform/bundle.h"
#include "platform/plist.h"

namespace Valdrex {
namespace Debug {
namespace {

constexpr int kMaxModules = 512;

// Both texts are read and written with g_refreshMutex held; an empty one means "not given", and
// FillModule then derives the value from the path.
char g_mainIdentifier[64];
char g_mainVersion[32];

struct ModuleSymbol {
    uint64_t address;  // the symbol's value, before the load bias
    const char* name;
};

// Cuts the text to size - 1 characters and terminates it, so size 4 turns "libc" into "lib". A
// null text gives an empty string.
void CopyText(char* out, size_t size, const char* text) {
    if (size == 0) return;
    size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i) out[i] = text[i];
    out[i] = '\0';
}

// The id stays all zeros when no build id note is found. Notes are read through ReadMemory, so an
// unreadable one ends the walk of its segment instead of faulting.
void ReadBuildId(const dl_phdr_info* info, uint8_t uuid[16]) {
    std::memset(uuid, 0, 16);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        uint64_t at = info->dlpi_addr + ph.p_vaddr;
        const uint64_t end = at + ph.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            if (!ReadMemory(at, &note, sizeof note)) break;
            // Name and descriptor are padded to 4 bytes in the segment: a size of 5 takes 8, a
            // size of 20 stays 20.
            const uint64_t nameSize = (note.n_namesz + 3u) & ~3u;
            const uint64_t descSize = (note.n_descsz + 3u) & ~3u;
            const uint64_t name = at + sizeof note;
            const uint64_t desc = name + nameSize;
            if (desc + descSize > end) break;
            char owner[4] = {};
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && ReadMemory(name, owner, 4) &&
                std::memcmp(owner, "GNU", 4) == 0) {
                // A 20-byte id is cut to its first 16 bytes; a shorter one keeps the zeros of the
                // memset behind it.
                const size_t n = note.n_descsz < 16 ? note.n_descsz : 16;
                ReadMemory(desc, uuid, n);
                return;
            }
            at = desc + descSize;
        }
    }
}

// Needs g_refreshMutex held, because it reads the main program's texts.
void FillModule(const dl_phdr_info* info, bool isMain, ModuleInfo* out) {
    *out = ModuleInfo{};
    uint64_t lowest = UINT64_MAX, textEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_vaddr < lowest) lowest = ph.p_vaddr;
        // Sizes are measured from the lowest segment: with one at 0 and an executable one at
        // 0x1000 of 0x5000 bytes, textSize becomes 0x6000.
        if ((ph.p_flags & PF_X) != 0 && ph.p_vaddr + ph.p_memsz > textEnd) textEnd = ph.p_vaddr + ph.p_memsz;
    }
    if (lowest == UINT64_MAX) lowest = 0;
    out->headerAddress = info->dlpi_addr + lowest;
    out->textSize = textEnd > lowest ? textEnd - lowest : 0;

    char path[PATH_MAX] = {};
    const char* name = info->dlpi_name;
    if (isMain || name == nullptr || name[0] == '\0') {
        // readlink does not terminate its result, hence the byte held back; on failure the path
        // stays empty.
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (n > 0) path[n] = '\0';
        isMain = true;
    } else if (name[0] != '/' || ::realpath(name, path) == nullptr) {
        // Reached for a name that is no absolute path, such as linux-vdso.so.1, or one that
        // realpath cannot resolve: the loader's own name then stands.
        CopyText(path, sizeof path, name);
    }
    // The stored path may be cut to 255 characters; identifier and version below are still derived
    // from the full one.
    CopyText(out->path, sizeof out->path, path);
    if (isMain && g_mainIdentifier[0] != '\0') CopyText(out->identifier, sizeof out->identifier, g_mainIdentifier);
    else GetModuleIdentifier(path, out->identifier, sizeof out->identifier);
    if (isMain && g_mainVersion[0] != '\0') CopyText(out->version, sizeof out->version, g_mainVersion);
    else GetModuleVersion(FindBundleForExecutable(path), path, out->version, sizeof out->version);
    ReadBuildId(info, out->uuid);
}

// One image's symbols and unwind registration, shared by every snapshot
// that has the image (same file, same load bias); never freed, since a
// crash may still read a snapshot that is being replaced.
struct ImageTable {
    // Path, bias and header together are the key that TableFor searches by.
    std::string path;
    uint64_t bias = 0;
    uint64_t header = 0;
    const void* map = nullptr;  // the file, kept mapped: the names point into it
    size_t mapBytes = 0;
    std::vector<ModuleSymbol> symbols;  // by address
    // The .eh_frame_hdr search table, when the image has one in the usual form.
    uint64_t codeStart = 0, codeEnd = 0, ehHeader = 0, ehTable = 0, ehEntries = 0;
    void* unwindHandle = nullptr;  // kept after a cancel: the unwinder may still read it
    // Read by HasUnwindTable without the mutex, so it is set only after registering and cleared
    // before cancelling.
    std::atomic<bool> unwindRegistered{false};
    bool loaded = true;  // still in the latest snapshot
};

// Segments past this count are not recorded, and addresses in them are not found.
constexpr int kMaxSegments = 16;

// Segment ranges are half-open, and only the first segmentCount entries of the two arrays are
// filled.
struct SnapshotModule {
    ModuleInfo info;
    uint64_t segmentStart[kMaxSegments];
    uint64_t segmentEnd[kMaxSegments];
    int segmentCount = 0;
    const ImageTable* table = nullptr;
};

struct Snapshot {
    std::vector<SnapshotModule> modules;  // by header address
    // Zero when the loader's list could not be read, which makes the next stale check refresh
    // again.
    uint64_t signature = 0;
    const Snapshot* previous = nullptr;  // kept reachable, never freed
};

std::atomic<const Snapshot*> g_snapshot{nullptr};
std::mutex g_refreshMutex;
std::vector<ImageTable*>* g_tables = nullptr;  // under g_refreshMutex

// The loader's list of images as it stands, read without its lock through
// ReadMemory (an entry may be freed under us): the number of entries and
// their load biases folded together. 0 when the list cannot be read.
uint64_t LoaderListSignature() {
    uint64_t map = 0;
    if (!ReadWord(reinterpret_cast<uint64_t>(&_r_debug) + offsetof(r_debug, r_map), &map)) return 0;
    uint64_t signature = 1469598103934665603ull;
    // The cap ends the walk even if the list, changing while it is read, leads round in a circle.
    for (int i = 0; map != 0 && i < 4096; ++i) {
        uint64_t bias = 0, next = 0;
        if (!ReadWord(map + offsetof(link_map, l_addr), &bias) || !ReadWord(map + offsetof(link_map, l_next), &next))
            return 0;
        // The entry's address is mixed in with the bias, and the multiplication makes the order of
        // the entries count.
        signature = (signature ^ bias ^ (map << 1)) * 1099511628211ull;
        map = next;
    }
    return signature;
}

struct LoadedImage {
    dl_phdr_info info;
    std::string name;
};

// Runs under the loader's lock, so it only copies the entry and its name; returning 0 continues
// the iteration.
int CollectImage(dl_phdr_info* info, size_t, void* data) {
    auto* images = static_cast<std::vector<LoadedImage>*>(data);
    LoadedImage image;
    image.info = *info;
    image.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    images->push_back(std::move(image));
    return 0;
}

// The binary search table of an image's .eh_frame_hdr: version 1, a
// 4-byte eh_frame pointer, a udata4 count and datarel sdata4 entries.
void FindUnwindTable(const dl_phdr_info& info, ImageTable* table) {
    // The table's fields are set only after every check has passed. Otherwise ehEntries stays 0
    // and a refresh registers nothing for the image.
    uint64_t codeStart = UINT64_MAX, codeEnd = 0, header = 0, headerBytes = 0;
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info.dlpi_phdr[i];
        if (ph.p_type == PT_GNU_EH_FRAME) {
            header = info.dlpi_addr + ph.p_vaddr;
            headerBytes = ph.p_memsz;
        }
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            codeStart = std::min<uint64_t>(codeStart, info.dlpi_addr + ph.p_vaddr);
            codeEnd = std::max<uint64_t>(codeEnd, info.dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
    }
    uint8_t head[12];
    if (header == 0 || codeEnd == 0 || !ReadMemory(header, head, sizeof head)) return;
    // The low four bits give the width of the eh_frame pointer. Both accepted forms take 4 bytes,
    // which puts the count at byte 8 and the entries at byte 12.
    const uint8_t pointerForm = head[1] & 0x0F;
    if (head[0] != 1 || (pointerForm != 0x03 && pointerForm != 0x0B) || head[2] != 0x03 || head[3] != 0x3B) return;
    const uint64_t entries = static_cast<uint64_t>(head[8]) | (static_cast<uint64_t>(head[9]) << 8) |
                             (static_cast<uint64_t>(head[10]) << 16) | (static_cast<uint64_t>(head[11]) << 24);
    // The table lies in the segment, which is mapped whole.
    if (entries == 0 || headerBytes < 12 || entries > (headerBytes - 12) / 8 ||
        !IsReadable(header + 12 + (entries - 1) * 8, 8))
        return;
    table->codeStart = codeStart;
    table->codeEnd = codeEnd;
    table->ehHeader = header;
    table->ehTable = header + 12;
    table->ehEntries = entries;
}

// The image file's function symbols, with its mapping kept for the names.
void ReadSymbols(ImageTable* table, const char* file) {
    // An image without an absolute path has no file to open; its symbols stay empty and
    // FindModuleSymbol returns false for it.
    if (file == nullptr || file[0] != '/') return;
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return;
    }
    // The mapping outlives the descriptor, which can be closed at once.
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    std::vector<ModuleSymbol> symbols;
    const bool ok = ReadElfFunctionSymbols(static_cast<const uint8_t*>(map), static_cast<uint64_t>(st.st_size),
                                           [&symbols](uint64_t value, const char* name) {
                                               // A symbol of value 0 would sort first and be
                                               // matched by addresses that lie before the first
                                               // real function.
                                               if (value != 0) symbols.push_back(ModuleSymbol{value, name});
                                           });
    if (!ok || symbols.empty()) {
        ::munmap(map, static_cast<size_t>(st.st_size));
        return;
    }
    // The lookup takes the last of several symbols with one address; the stable sort makes that
    // the one the reader reported last.
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const ModuleSymbol& a, const ModuleSymbol& b) { return a.address < b.address; });
    table->map = map;
    table->mapBytes = static_cast<size_t>(st.st_size);
    table->symbols = std::move(symbols);
}

// With g_refreshMutex held.
const ImageTable* TableFor(const dl_phdr_info& info, const ModuleInfo& module, bool isMain) {
    // A table is built once per key, even when its symbols could not be read, so later refreshes
    // do not open the file again. An image that returns to the same place gets its old table and
    // unwind handle back.
    if (g_tables == nullptr) g_tables = new std::vector<ImageTable*>;
    for (ImageTable* table : *g_tables)
        if (table->bias == info.dlpi_addr && table->header == module.headerAddress && table->path == module.path)
            return table;
    ImageTable* table = new ImageTable;
    table->path = module.path;
    table->bias = info.dlpi_addr;
    table->header = module.headerAddress;
    // The program through its own link: found even when its file was renamed.
    ReadSymbols(table, isMain ? "/proc/self/exe" : info.dlpi_name);
    FindUnwindTable(info, table);
    g_tables->push_back(table);
    return table;
}

// The first call may take the mutex and the loader's lock through the refresh, so a snapshot has
// to exist before a crash handler relies on this.
const Snapshot* CurrentSnapshot() {
    const Snapshot* snapshot = g_snapshot.load(std::memory_order_acquire);
    if (snapshot == nullptr) {
        RefreshModuleSnapshot();
        snapshot = g_snapshot.load(std::memory_order_acquire);
    }
    return snapshot;
}

// Gaps between segments belong to no module: a segment from 0x1000 to 0x3000 holds 0x2fff but not
// 0x3000. `segment` is written only on a hit.
const SnapshotModule* FindIn(const Snapshot* snapshot, uint64_t address, int* segment) {
    if (snapshot == nullptr) return nullptr;
    for (const SnapshotModule& m : snapshot->modules)
        for (int i = 0; i < m.segmentCount; ++i)
            if (address >= m.segmentStart[i] && address < m.segmentEnd[i]) {
                if (segment != nullptr) *segment = i;
                return &m;
            }
    return nullptr;
}

}  // namespace

// "/usr/lib/libm.so.6" gives "libm.so.6" and a null path gives an empty text. The main program's
// own identifier is applied by FillModule, which calls this only without one.
void GetModuleIdentifier(const char* path, char* out, size_t size) {
    if (size == 0) return;
    const char* slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    CopyText(out, size, slash != nullptr ? slash + 1 : path);
}

// The lock is released before the refresh, which takes the same non-recursive mutex and would
// deadlock otherwise. With no snapshot yet, the first one picks the texts up.
void SetMainModuleDetails(const char* identifier, const char* version) {
    {
        std::lock_guard<std::mutex> lock(g_refreshMutex);  // a refresh reads them
        CopyText(g_mainIdentifier, sizeof g_mainIdentifier, identifier);
        CopyText(g_mainVersion, sizeof g_mainVersion, version);
    }
    // The snapshot names the program with them.
    if (g_snapshot.load(std::memory_order_acquire) != nullptr) RefreshModuleSnapshot();
}

void LoadMainModuleDetails() {
    const std::string bundle = Platform::MainBundlePath();
    Platform::PlistValue info;
    std::string error;
    // An unreadable Info.plist leaves the details set earlier as they are.
    if (!Platform::ReadBundleInfo(bundle, &info, &error)) return;
    const std::string* identifier = info.FindString("CFBundleIdentifier");
    char version[32];
    GetModuleVersion(bundle, nullptr, version, sizeof version);
    SetMainModuleDetails(identifier != nullptr ? identifier->c_str() : "", version);
}

void VersionFromFileName(const char* path, char* out, size_t size) {
    const char* name = path != nullptr ? std::strrchr(path, '/') : nullptr;
    name = name != nullptr ? name + 1 : (path != nullptr ? path : "");
    const char* so = std::strstr(name, ".so.");
    // A digit must follow, so "libfoo.so.debug" falls through to "0.0.0".
    if (so != nullptr && so[4] >= '0' && so[4] <= '9') {
        const char* v = so + 4;
        size_t n = 0;
        while ((v[n] >= '0' && v[n] <= '9') || v[n] == '.') ++n;
        // The limit of n + 1 stops the copy after the digits and dots: "libfoo.so.1.2-old" has n =
        // 3 and gives "1.2".
        CopyText(out, size < n + 1 ? size : n + 1, v);
        return;
    }
    CopyText(out, size, "0.0.0");
}

void EnumerateModules(ModuleCallback callback, void* context) {
    if (callback == nullptr) return;
    const Snapshot* snapshot = CurrentSnapshot();
    if (snapshot == nullptr) return;
    // A refresh during the loop does not disturb it: this snapshot stays in memory, and the
    // references passed on stay valid after the callback.
    for (const SnapshotModule& m : snapshot->modules) callback(m.info, context);
}

bool FindModule(uint64_t address, ModuleInfo* out) {
    if (out == nullptr) return false;
    const SnapshotModule* m = FindIn(CurrentSnapshot(), address, nullptr);
    if (m == nullptr) return false;
    *out = m->info;
    return true;
}

bool FindModuleSymbol(uint64_t address, uint64_t* symbolStart, const char** name) {
    int segment = 0;
    const SnapshotModule* m = FindIn(CurrentSnapshot(), address, &segment);
    if (m == nullptr || m->table == nullptr || m->table->symbols.empty()) return false;
    const std::vector<ModuleSymbol>& symbols = m->table->symbols;
    const uint64_t bias = m->table->bias;
    if (address < bias) return false;
    const uint64_t value = address - bias;
    // The last symbol at or before the address.
    size_t low = 0, high = symbols.size();
    // With symbols at 0x100, 0x200 and 0x300 and value 0x250, low ends at 2, and the entry before
    // it, 0x200, is the match.
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (symbols[middle].address <= value) low = middle + 1;
        else high = middle;
    }
    if (low == 0) return false;
    // The symbol's size is not known here, so an address in the padding behind a function is still
    // given to that function.
    const ModuleSymbol& symbol = symbols[low - 1];
    if (symbol.address + bias < m->segmentStart[segment]) return false;  // the segment holds no symbol before it
    if (symbolStart != nullptr) *symbolStart = symbol.address + bias;
    if (name != nullptr) *name = symbol.name;
    return true;
}

// Unlike the other lookups this takes no first snapshot: it is asked at each step of a stack walk,
// where a refresh could wait for a lock.
bool HasUnwindTable(uint64_t address) {
    const Snapshot* snapshot = g_snapshot.load(std::memory_order_acquire);
    if (snapshot == nullptr) return false;
    for (const SnapshotModule& m : snapshot->modules) {
        const ImageTable* t = m.table;
        if (t != nullptr && t->unwindRegistered.load(std::memory_order_acquire) && address >= t->codeStart && address < t->codeEnd) return true;
    }
    return false;
}

void RefreshModuleSnapshot() {
    std::lock_guard<std::mutex> lock(g_refreshMutex);
    Snapshot* next = new Snapshot;
    // Read before the images are collected: one loaded in between leaves an outdated signature,
    // and the next stale check refreshes again. Read afterwards, it could hide that image.
    next->signature = LoaderListSignature();
    std::vector<LoadedImage> images;
    ::dl_iterate_phdr(CollectImage, &images);
    // Every table starts as unloaded; those met in the loop below are marked again, and the rest
    // are cancelled at the end.
    for (ImageTable* table : g_tables != nullptr ? *g_tables : std::vector<ImageTable*>()) table->loaded = false;
    bool first = true;
    for (LoadedImage& image : images) {
        // The name points into the collected copy from here on, set only now because the growing
        // vector moved its strings.
        image.info.dlpi_name = image.name.c_str();
        SnapshotModule m;
        const bool isMain = first || image.name.empty();
        // dl_iterate_phdr reports the main program first.
        FillModule(&image.info, first, &m.info);
        first = false;
        for (int i = 0; i < image.info.dlpi_phnum && m.segmentCount < kMaxSegments; ++i) {
            const ElfW(Phdr)& ph = image.info.dlpi_phdr[i];
            if (ph.p_type != PT_LOAD) continue;
            m.segmentStart[m.segmentCount] = image.info.dlpi_addr + ph.p_vaddr;
            m.segmentEnd[m.segmentCount] = image.info.dlpi_addr + ph.p_vaddr + ph.p_memsz;
            ++m.segmentCount;
        }
        ImageTable* table = const_cast<ImageTable*>(TableFor(image.info, m.info, isMain));
        table->loaded = true;
        // Without a loaded unwinder the handle stays null and the flag false, so a later refresh
        // tries again. An image that was cancelled and came back reuses its handle.
        if (!table->unwindRegistered.load() && table->ehEntries != 0) {
            if (table->unwindHandle == nullptr)
                table->unwindHandle = RegisterUnwindTable(table->codeStart, table->codeEnd, table->ehHeader,
                                                          table->ehTable, table->ehEntries);
            else
                ReregisterUnwindTable(table->unwindHandle);
            if (table->unwindHandle != nullptr) table->unwindRegistered.store(true, std::memory_order_release);
        }
        m.table = table;
        // Images past the limit still get a table above, but no lookup finds them.
        if (next->modules.size() < static_cast<size_t>(kMaxModules)) next->modules.push_back(m);
    }
    std::stable_sort(next->modules.begin(), next->modules.end(), [](const SnapshotModule& a, const SnapshotModule& b) {
        return a.info.headerAddress < b.info.headerAddress;
    });
    // An unloaded image's code range may be reused: the unwinder forgets it.
    for (ImageTable* table : g_tables != nullptr ? *g_tables : std::vector<ImageTable*>())
        if (!table->loaded && table->unwindRegistered.load()) {
            // The flag falls before the cancel, so that new walks stop relying on the table first.
            table->unwindRegistered.store(false, std::memory_order_release);
            CancelUnwindTable(table->unwindHandle);
        }
    next->previous = g_snapshot.load(std::memory_order_acquire);
    // Published last, when the snapshot is complete: a reader sees either the old one or all of
    // the new one.
    g_snapshot.store(next, std::memory_order_release);
}

void RefreshModuleSnapshotIfStale() {
    const Snapshot* snapshot = g_snapshot.load(std::memory_order_acquire);
    const uint64_t signature = LoaderListSignature();
    // A signature of 0 never counts as a match, since an unreadable list says nothing about
    // changes.
    if (snapshot != nullptr && signature != 0 && signature == snapshot->signature) return;
    RefreshModuleSnapshot();
}

}  // namespace Debug
}  // namespace Valdrex
