/*
 * Turns code addresses into function names and writes thread stacks as text. DumpThreads collects
 * raw return addresses first, then AppendFrames passes each to SymbolizeAddress, which searches a
 * sorted table, loads the symbols of the address's segment on a miss and sends the name through a
 * c++filt child on a pseudo terminal. Table, name pool and child form one state under one mutex,
 * taken by SymbolizeAddress and ReleaseSymbols; the helpers that receive the state expect it to be
 * held.
 */
#include "core/debug/stack_crawl.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/debug/elf_symbols.h"
#include "core/debug/thread_hold.h"

namespace System_StackCrawl {
namespace {

// An entry covers the addresses from its own up to the next entry's, so the table must stay sorted
// by address.
struct Entry {
    uint64_t address;
    const char* name;  // null: the end of a loaded range
};

constexpr size_t kPoolBlock = 0x10000;

struct State {
    std::vector<Entry> table;
    std::vector<char*> pool;
    size_t poolUsed = kPoolBlock;
    int demangler = -1;
};

// Allocated once and never destroyed, as is the state below, so symbolising still works while
// static objects are torn down at exit.
std::mutex& Mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

State& Symbols() {
    static State* s = new State;
    return *s;
}

// Copies a name into 64 KiB blocks that never move, so table entries can keep the pointer until
// ReleaseSymbols. A name never spans blocks: with 65530 bytes used, an 11-byte copy would end at
// 65541, past 65536, and starts a new block. Returns null for a name larger than a block or when
// memory runs out.
const char* PoolCopy(State& s, const char* name) {
    const size_t length = std::strlen(name) + 1;
    if (length > kPoolBlock) return nullptr;
    if (s.pool.empty() || s.poolUsed + length > kPoolBlock) {
        s.pool.push_back(static_cast<char*>(std::malloc(kPoolBlock)));
        if (s.pool.back() == nullptr) {
            s.pool.pop_back();
            return nullptr;
        }
        s.poolUsed = 0;
    }
    char* at = s.pool.back() + s.poolUsed;
    std::memcpy(at, name, length);
    s.poolUsed += length;
    return at;
}

struct Segment {
    std::string path;
    uint64_t bias = 0;
    uint64_t start = 0;  // loaded address
    uint64_t end = 0;
    bool found = false;
};

// The callback for dl_iterate_phdr. On entry seg->start holds the address looked for; on a match
// it is overwritten with the segment's start. Returning 1 ends the iteration, 0 moves on to the
// next module.
int FindSegment(dl_phdr_info* info, size_t, void* data) {
    Segment* seg = static_cast<Segment*>(data);
    const uint64_t address = seg->start;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uint64_t from = info->dlpi_addr + ph.p_vaddr;
        if (address < from || address >= from + ph.p_memsz) continue;
        char path[4096] = {};
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
            std::snprintf(path, sizeof path, "%s", info->dlpi_name);
        } else {
            // The main program is listed with an empty name, so its path comes from /proc.
            // readlink adds no terminator; the zeroed array and the byte held back supply it.
            const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
            if (n > 0) path[n] = '\0';
        }
        seg->path = path;
        seg->bias = info->dlpi_addr;
        seg->start = from;
        seg->end = from + ph.p_memsz;
        seg->found = true;
        return 1;
    }
    return 0;
}

// Loads the symbols of the segment holding `address` into the table.
void LoadSegment(State& s, uint64_t address) {
    Segment seg;
    seg.start = address;
    ::dl_iterate_phdr(FindSegment, &seg);
    if (!seg.found || seg.path.empty()) return;
    const int fd = ::open(seg.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 4096) {
        ::close(fd);
        return;
    }
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    std::vector<Entry> loaded;
    Valdrex::Debug::ReadElfFunctionSymbols(static_cast<const uint8_t*>(map), static_cast<uint64_t>(st.st_size),
                                           [&](uint64_t value, const char* name) {
                                               // Symbol values are relative to the module's load
                                               // bias. A value of 0x1234 with bias 0x7f0000000000
                                               // becomes 0x7f0000001234; symbols of the module's
                                               // other segments are dropped.
                                               const uint64_t at = value + seg.bias;
                                               if (at < seg.start || at >= seg.end) return;
                                               // The pool copy outlives the file mapping, which is
                                               // removed right after the read.
                                               if (const char* copy = PoolCopy(s, name)) loaded.push_back({at, copy});
                                           });
    ::munmap(map, static_cast<size_t>(st.st_size));
    // Without this marker, an address beyond the segment would be credited to its last function.
    loaded.push_back({seg.end, nullptr});
    std::sort(loaded.begin(), loaded.end(), [](const Entry& a, const Entry& b) { return a.address < b.address; });
    // Entries already in the range stay.
    std::vector<Entry> merged;
    merged.reserve(s.table.size() + loaded.size());
    std::merge(s.table.begin(), s.table.end(), loaded.begin(), loaded.end(), std::back_inserter(merged),
               [](const Entry& a, const Entry& b) { return a.address < b.address; });
    s.table.swap(merged);
}

// Steps back from the first entry above the address. With f at 0x1000, g at 0x1400 and an end
// marker at 0x2000, 0x1450 finds g, while 0x2010 lands on the marker and 0x0fff lies before the
// table, so both give null. The pointer holds only until the table changes.
const Entry* Lookup(const State& s, uint64_t address) {
    auto it = std::upper_bound(s.table.begin(), s.table.end(), address,
                               [](uint64_t a, const Entry& e) { return a < e.address; });
    if (it == s.table.begin()) return nullptr;
    --it;
    return it->name != nullptr && it->name[0] != '\0' ? &*it : nullptr;
}

// Replaces the name in place by the child's one-line answer. The child starts on first use and is
// kept for later names. If the exchange fails, the name stays as it was and the descriptor is
// closed, so the next call starts a new child.
void Demangle(State& s, char* name, size_t size) {
    if (s.demangler < 0) s.demangler = CreatePseudoTTY("/usr/bin/c++filt");
    if (s.demangler < 0) return;
    char line[8192];
    const std::string request = std::string(name) + "\n";
    if (!WriteLine(s.demangler, request.c_str()) || !ReadLine(s.demangler, line, sizeof line)) {
        ::close(s.demangler);
        s.demangler = -1;
        return;
    }
    line[std::strcspn(line, "\r\n")] = '\0';
    std::snprintf(name, size, "%s", line);
}

// Reads through the kernel, so an unmapped address makes the call fail instead of raising a fault
// in the middle of a stack walk.
bool ReadWord(uint64_t address, uint64_t* out) {
    iovec local{out, sizeof *out};
    iovec remote{reinterpret_cast<void*>(address), sizeof *out};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof *out);
}

}  // namespace

void SymbolizeAddress(uint64_t address, char* name, size_t size, uint32_t* offset, char* module, int, int* line) {
    if (name == nullptr || size == 0) return;
    name[0] = '\0';
    if (module != nullptr) module[0] = '\0';
    if (line != nullptr) *line = 0;
    std::lock_guard<std::mutex> lock(Mutex());
    State& s = Symbols();
    // The first lookup fails for a segment not loaded yet; the second runs on the table
    // LoadSegment has extended. If that fails too, the name stays empty and the offset is 0.
    const Entry* entry = Lookup(s, address);
    if (entry == nullptr) {
        LoadSegment(s, address);
        entry = Lookup(s, address);
    }
    if (entry == nullptr) {
        if (offset != nullptr) *offset = 0;
        return;
    }
    // "name + offset", then split: the name goes to the demangler alone.
    char text[8192];
    std::snprintf(text, sizeof text, "%s + %d", entry->name, static_cast<int>(address - entry->address));
    // Searches from the right, since only the last plus sign is sure to precede the offset. For g
    // at 0x1400 and address 0x1450 the text is "g + 80", which splits into "g" and 80.
    char* plus = std::strrchr(text, '+');
    if (plus != nullptr) {
        if (offset != nullptr) *offset = static_cast<uint32_t>(std::strtoul(plus + 1, nullptr, 10));
        if (plus > text && plus[-1] == ' ') --plus;
        *plus = '\0';
    }
    std::snprintf(name, size, "%s", text);
    Demangle(s, name, size);
}

// Writes the whole text, continuing after partial writes and interrupted calls.
bool WriteLine(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fputs("System_StackCrawl::WriteLine: *** unable to write to file descriptor\n", stderr);
            return false;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadLine(int fd, char* buffer, size_t size) {
    if (buffer == nullptr || size < 2) return false;
    size_t at = 0;
    // Two bytes stay reserved for the newline and the terminator: a size of 8 takes at most 6
    // characters. Success therefore always leaves a newline at the end, even when the line was
    // cut.
    while (at + 2 < size) {
        char c;
        // One byte at a time, so nothing after the newline is taken from the next answer.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fputs("System_StackCrawl::ReadLine: *** unable to read from file descriptor\n", stderr);
            buffer[at] = '\0';
            return false;
        }
        if (c == '\n') break;
        buffer[at++] = c;
    }
    buffer[at++] = '\n';
    buffer[at] = '\0';
    return true;
}

// Starts the program on a new pseudo terminal and returns the master descriptor, which the caller
// closes, or -1. The argument list ends at the first null argument, so later ones are not passed.
int CreatePseudoTTY(const char* program, const char* arg1, const char* arg2, const char* arg3, const char* arg4) {
    struct stat st;
    if (program == nullptr || ::stat(program, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    int fd = -1;
    const pid_t pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execl(program, program, arg1, arg2, arg3, arg4, static_cast<char*>(nullptr));
        ::_exit(127);  // never report a failed start as success
    }
    if (pid < 0) {
        std::fprintf(stderr, "System_StackCrawl::CreatePseudoTTY: *** unable to fork for %s\n", program);
        return -1;
    }
    termios mode;
    if (::tcgetattr(fd, &mode) == 0) {
        // With echo on, the terminal would send each request back and ReadLine would take it for
        // the answer. ONLCR would turn each newline of the output into a carriage return and
        // newline.
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
        ::tcsetattr(fd, TCSANOW, &mode);
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// The table points into the pool, so both are emptied under the same lock. Swapping with empty
// vectors also gives back their capacity. Later lookups load their segments again.
void ReleaseSymbols() {
    std::lock_guard<std::mutex> lock(Mutex());
    State& s = Symbols();
    for (char* block : s.pool) std::free(block);
    std::vector<char*>().swap(s.pool);
    std::vector<Entry>().swap(s.table);
    s.poolUsed = kPoolBlock;
    if (s.demangler >= 0) ::close(s.demangler);
    s.demangler = -1;
}

// Follows the chain of saved frame pointers: the word at fp is the caller's frame pointer, the
// word at fp + 8 the return address. It must not be inlined, because the walk starts at its own
// frame and the first address found lies in its caller; a skip of 1 drops that one.
__attribute__((noinline)) int CaptureOwnFrames(uint64_t* addresses, int capacity, int skip) {
    if (addresses == nullptr || capacity <= 0) return 0;
    uint64_t fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    int count = 0;
    for (int step = 0; step < 256 && count < capacity; ++step) {
        uint64_t saved = 0, ret = 0;
        if (!ReadWord(fp, &saved) || !ReadWord(fp + 8, &ret) || ret == 0) break;
        if (skip > 0) --skip;
        else addresses[count++] = ret;
        // The stack grows downwards, so a caller's frame lies higher. Requiring this, and 8-byte
        // alignment, ends the walk on a broken chain and rules out loops.
        if ((saved & 7) != 0 || saved <= fp) break;
        fp = saved;
    }
    return count;
}

namespace {

// Each frame takes the symboliser's lock, so the caller must not hold it.
void AppendFrames(std::string& text, const uint64_t* frames, int count) {
    char line[9000];
    for (int i = 0; i < count; ++i) {
        char name[8192];
        uint32_t offset = 0;
        SymbolizeAddress(frames[i], name, sizeof name, &offset, nullptr, 0, nullptr);
        if (name[0] != '\0')
            std::snprintf(line, sizeof line, "%3d 0x%08llx %s+%u\n", i, static_cast<unsigned long long>(frames[i]), name, offset);
        else
            std::snprintf(line, sizeof line, "%3d 0x%08llx\n", i, static_cast<unsigned long long>(frames[i]));
        text += line;
    }
    text += "\n\n\n";
}

}  // namespace

// Returns the dump as a malloc'd string that the caller frees, or null when that allocation fails.
// Bit 0 of flags adds the other threads; skip applies to the calling thread alone.
__attribute__((noinline)) char* DumpThreads(uint32_t flags, int frameLimit, int skip) {
    uint64_t frames[256];
    // Zero, negative and too large limits all become 256, the size of the array.
    const int limit = frameLimit > 0 && frameLimit < 256 ? frameLimit : 256;
    const int count = CaptureOwnFrames(frames, limit, skip);
    const long self = ::syscall(SYS_gettid);
    // The others are held only while their stacks are copied: nothing that
    // could wait for one of them (the allocator, the symboliser's lock) runs
    // meanwhile.
    std::vector<Valdrex::Debug::HeldThread> others;
    if ((flags & 1) != 0) {
        // Sized in full before the threads are held, so that copying them needs no new memory.
        std::vector<Valdrex::Debug::HeldThread> held(Valdrex::Debug::kMaxHeldThreads);
        const int n = Valdrex::Debug::HoldOtherThreads(100);
        for (int i = 0; i < n; ++i) held[static_cast<size_t>(i)] = *Valdrex::Debug::HeldThreadAt(i);
        Valdrex::Debug::ReleaseHeldThreads();
        held.resize(static_cast<size_t>(n));
        others.swap(held);
    }
    std::string text;
    char line[9000];
    std::snprintf(line, sizeof line, "Thread %d 0x%08lx (Current)\n", 1, self);
    text += line;
    AppendFrames(text, frames, count);
    int number = 2;
    for (const Valdrex::Debug::HeldThread& t : others) {
        std::snprintf(line, sizeof line, "Thread %d 0x%08lx\n", number++, static_cast<long>(t.tid));
        text += line;
        // The held stacks were captured without regard to frameLimit, so it is applied here.
        AppendFrames(text, t.frames, std::min(t.frameCount, limit));
    }
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace System_StackCrawl
