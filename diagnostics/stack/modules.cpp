#include "diagnostics/stack/modules.h"

#include <elf.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sched.h>

#include "diagnostics/stack/fixed_text.h"
#include "diagnostics/stack/safe_memory.h"
#include "platform/bundle.h"
#include "platform/plist.h"

#include <initializer_list>
#include <string>

namespace Valdrex {
namespace Debug {
namespace {

constexpr int kMaxModules = 512;

char g_mainIdentifier[64];
char g_mainVersion[32];

struct Collected {
    ModuleInfo* modules;
    int count;
    int capacity;
    bool first;
};

void CopyText(char* out, size_t size, const char* text) {
    if (size == 0) return;
    size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i) out[i] = text[i];
    out[i] = '\0';
}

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
            const uint64_t nameSize = (note.n_namesz + 3u) & ~3u;
            const uint64_t descSize = (note.n_descsz + 3u) & ~3u;
            const uint64_t name = at + sizeof note;
            const uint64_t desc = name + nameSize;
            if (desc + descSize > end) break;
            char owner[4] = {};
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && ReadMemory(name, owner, 4) &&
                std::memcmp(owner, "GNU", 4) == 0) {
                const size_t n = note.n_descsz < 16 ? note.n_descsz : 16;
                ReadMemory(desc, uuid, n);
                return;
            }
            at = desc + descSize;
        }
    }
}

void FillModule(const dl_phdr_info* info, bool isMain, ModuleInfo* out) {
    *out = ModuleInfo{};
    uint64_t lowest = UINT64_MAX, textEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_vaddr < lowest) lowest = ph.p_vaddr;
        if ((ph.p_flags & PF_X) != 0 && ph.p_vaddr + ph.p_memsz > textEnd) textEnd = ph.p_vaddr + ph.p_memsz;
    }
    if (lowest == UINT64_MAX) lowest = 0;
    out->headerAddress = info->dlpi_addr + lowest;
    out->textSize = textEnd > lowest ? textEnd - lowest : 0;

    char path[PATH_MAX] = {};
    const char* name = info->dlpi_name;
    if (isMain || name == nullptr || name[0] == '\0') {
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (n > 0) path[n] = '\0';
        isMain = true;
    } else if (name[0] != '/' || ::realpath(name, path) == nullptr) {
        CopyText(path, sizeof path, name);
    }
    CopyText(out->path, sizeof out->path, path);
    if (isMain && g_mainIdentifier[0] != '\0') CopyText(out->identifier, sizeof out->identifier, g_mainIdentifier);
    else GetModuleIdentifier(path, out->identifier, sizeof out->identifier);
    if (isMain && g_mainVersion[0] != '\0') CopyText(out->version, sizeof out->version, g_mainVersion);
    else VersionFromFileName(path, out->version, sizeof out->version);
    ReadBuildId(info, out->uuid);
}

int CollectOne(dl_phdr_info* info, size_t, void* data) {
    Collected* c = static_cast<Collected*>(data);
    const bool isMain = c->first;
    c->first = false;
    if (c->count >= c->capacity) return 1;
    FillModule(info, isMain, &c->modules[c->count++]);
    return 0;
}

}  // namespace

void GetModuleIdentifier(const char* path, char* out, size_t size) {
    if (size == 0) return;
    const char* slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    CopyText(out, size, slash != nullptr ? slash + 1 : path);
}

void SetMainModuleDetails(const char* identifier, const char* version) {
    CopyText(g_mainIdentifier, sizeof g_mainIdentifier, identifier);
    CopyText(g_mainVersion, sizeof g_mainVersion, version);
}

void LoadMainModuleDetails() {
    Platform::PlistValue info;
    std::string error;
    if (!Platform::ReadBundleInfo(Platform::MainBundlePath(), &info, &error)) return;
    const std::string* identifier = info.FindString("CFBundleIdentifier");
    std::string version;
    for (const char* key : {"ValdrexFileVersion", "CFBundleShortVersion", "CFBundleShortVersionString",
                            "Bundle versions string, short", "CFBundleVersion", "Bundle version"}) {
        const Platform::PlistValue* value = info.Find(key);
        if (value == nullptr) continue;
        if (const std::string* text = value->AsString()) version = *text;
        else if (auto number = value->AsInteger()) {
            const uint64_t v = static_cast<uint64_t>(*number);
            version = std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
        } else {
            continue;
        }
        break;
    }
    SetMainModuleDetails(identifier != nullptr ? identifier->c_str() : "", version.c_str());
}

void VersionFromFileName(const char* path, char* out, size_t size) {
    const char* name = path != nullptr ? std::strrchr(path, '/') : nullptr;
    name = name != nullptr ? name + 1 : (path != nullptr ? path : "");
    const char* so = std::strstr(name, ".so.");
    if (so != nullptr && so[4] >= '0' && so[4] <= '9') {
        const char* v = so + 4;
        size_t n = 0;
        while ((v[n] >= '0' && v[n] <= '9') || v[n] == '.') ++n;
        CopyText(out, size < n + 1 ? size : n + 1, v);
        return;
    }
    CopyText(out, size, "0.0.0");
}

void EnumerateModules(ModuleCallback callback, void* context) {
    if (callback == nullptr) return;
    static ModuleInfo modules[kMaxModules];  // too large for a signal stack
    static std::atomic_flag busy = ATOMIC_FLAG_INIT;
    while (busy.test_and_set(std::memory_order_acquire)) ::sched_yield();
    Collected c{modules, 0, kMaxModules, true};
    ::dl_iterate_phdr(CollectOne, &c);
    for (int i = 1; i < c.count; ++i) {  // insertion sort by header address
        ModuleInfo m = modules[i];
        int j = i - 1;
        while (j >= 0 && modules[j].headerAddress > m.headerAddress) {
            modules[j + 1] = modules[j];
            --j;
        }
        modules[j + 1] = m;
    }
    for (int i = 0; i < c.count; ++i) callback(modules[i], context);
    busy.clear(std::memory_order_release);
}

namespace {
struct FindRequest {
    uint64_t address;
    ModuleInfo* out;
    bool found;
    bool first;
};

int FindOne(dl_phdr_info* info, size_t, void* data) {
    FindRequest* r = static_cast<FindRequest*>(data);
    const bool isMain = r->first;
    r->first = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uint64_t start = info->dlpi_addr + ph.p_vaddr;
        if (r->address >= start && r->address < start + ph.p_memsz) {
            FillModule(info, isMain, r->out);
            r->found = true;
            return 1;
        }
    }
    return 0;
}
}  // namespace

bool FindModule(uint64_t address, ModuleInfo* out) {
    if (out == nullptr) return false;
    FindRequest r{address, out, false, true};
    ::dl_iterate_phdr(FindOne, &r);
    return r.found;
}

}  // namespace Debug
}  // namespace Valdrex
