/*
 * Turns an error record into a text report: thread stacks with symbols, loaded images, registers
 * and raw memory. WriteReportFile opens the file and writes the header and the named blocks, then
 * passes the same VigilorReport to WriteTextReport for the register and memory sections, so both
 * write to one file in sequence. ReadThreads collects the stacks while the other threads are held,
 * and symbols are looked up only after they have been let go, because the symboliser takes a lock.
 * WriteTextReport also accepts another ILogWriter and a choice of sections; a call made while one
 * is still running returns without writing anything.
 */
#include "core/debug/vigilor_report.h"

#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/debug/project_registration.h"
#include "core/debug/stack_crawl.h"
#include "core/debug/thread_hold.h"
#include "core/file/file_api.h"
#include "platform/system_info.h"
#include "platform/user.h"

namespace Valdrex {
namespace Debug {
namespace {

// Above zero while a text report is being written. A second caller sees the raised count, takes
// its own increment back and leaves, so its report is dropped, not queued.
std::atomic<int> g_textReports{0};

// The line ending is added after the text has been cut to the limit, so a shortened line still
// ends with CR LF. Text that must stay whole goes through WriteRaw instead.
__attribute__((format(printf, 1, 0))) std::string FormatLine(const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, 510, format, args);  // at most 509 characters
    return std::string(text) + "\r\n";
}

// Reading through the kernel makes a bad address a failed call instead of a second fault, so
// pointers taken from a crashed thread can be tried as they are. A partly readable range counts as
// unreadable.
bool ReadBytes(uint64_t address, void* out, size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Frames of the record's faulting thread, else of the calling one.
std::vector<uint64_t> Frames(const ErrorRecord* record) {
    std::vector<uint64_t> frames;
    if (record->registers != nullptr) {
        // The interrupted instruction is the innermost frame; the chain below only yields return
        // addresses.
        frames.push_back(record->registers->instructionPointer);
        uint64_t fp = record->registers->framePointer;
        // With the instruction pointer this makes at most 50 addresses, the same as kReportFrames.
        for (int i = 0; i < 49; ++i) {
            // At the frame pointer lie the caller's saved frame pointer, words[0], and the return
            // address, words[1]. With fp 0x7000 and words {0x7040, 0x401234}, 0x401234 is stored
            // and the walk goes on at 0x7040.
            uint64_t words[2];
            if (!ReadBytes(fp, words, sizeof words) || words[1] == 0) break;
            frames.push_back(words[1]);
            // Callers' frames lie higher on the stack, so a link that is not 8-byte aligned or
            // does not move upwards ends the walk. This keeps a damaged chain from looping; the
            // return address read along with it is still kept.
            if ((words[0] & 7) != 0 || words[0] <= fp) break;
            fp = words[0];
        }
        return frames;
    }
    uint64_t own[50];
    const int n = System_StackCrawl::CaptureOwnFrames(own, 50, 0);
    frames.assign(own, own + n);
    return frames;
}

// One thread of a report: its kernel id, stack pointer, how far its frames
// reach up the stack, and its return addresses.
struct ThreadStack {
    uint64_t tid = 0;
    uint64_t stackPointer = 0;
    // Stays 0 for a thread described by the record's registers, since the frame-pointer walk gives
    // no outermost frame address.
    uint64_t extent = 0;
    std::vector<uint64_t> frames;
};

// Counts the first thread too, so at most 99 others are reported even when more were held.
constexpr int kReportThreads = 100;
// A held thread's record can carry up to kMaxHeldFrames, 64, addresses; the copy into ThreadStack
// keeps the innermost 50.
constexpr int kReportFrames = 50;

// The faulting (or calling) thread first, then every other thread, read
// while they are held; they go on as soon as their stacks are copied, so
// nothing that could wait for them (the allocator) runs during the hold.
__attribute__((noinline)) std::vector<ThreadStack> ReadThreads(const ErrorRecord* record) {
    std::vector<ThreadStack> threads(1);
    ThreadStack& first = threads[0];
    if (record->registers != nullptr) {
        first.tid = record->registers->thread;
        first.stackPointer = record->registers->stackPointer;
        first.frames = Frames(record);
    } else {
        first.tid = static_cast<uint64_t>(CurrentThreadTid());
        uint64_t own[kReportFrames];
        uint64_t outermost = 0;
        // The skip of 1 leaves out this function's own frame, so the list starts at its caller.
        // That count relies on the function not being inlined.
        const int n = UnwindOwnStack(own, kReportFrames, 1, &outermost);
        first.stackPointer = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
        // Measured from this function's frame up to the outermost one: 0x7ffe2000 - 0x7ffe1c00
        // gives 1024 bytes. The test keeps the unsigned difference from wrapping when no frame was
        // found.
        first.extent = outermost > first.stackPointer ? outermost - first.stackPointer : 0;
        first.frames.assign(own, own + n);
    }
    const uint64_t firstTid = first.tid;  // `first` moves when the vector grows
    std::vector<HeldThread> held(kMaxHeldThreads);  // allocated before the hold
    // The 100 ms apply to each thread in turn, not to the whole hold. A thread that does not stop
    // in time is absent from the report.
    const int count = HoldOtherThreads(100);
    for (int i = 0; i < count; ++i) held[static_cast<size_t>(i)] = *HeldThreadAt(i);
    ReleaseHeldThreads();
    threads.reserve(static_cast<size_t>(count) + 1);
    for (int i = 0; i < count && static_cast<int>(threads.size()) < kReportThreads; ++i) {
        const HeldThread& h = held[static_cast<size_t>(i)];
        if (static_cast<uint64_t>(h.tid) == firstTid) continue;  // the faulting thread, held in its handler
        ThreadStack t;
        t.tid = static_cast<uint64_t>(h.tid);
        t.stackPointer = h.stackPointer;
        t.extent = h.stackExtent;
        t.frames.assign(h.frames, h.frames + std::min(h.frameCount, kReportFrames));
        threads.push_back(std::move(t));
    }
    return threads;
}

// Sets `known` to false when the symboliser returns an empty name; the text is built either way. A
// typical result is "0x0000000000401234 main + 20".
std::string FrameText(uint64_t address, bool* known) {
    char name[1024];
    uint32_t offset = 0;
    System_StackCrawl::SymbolizeAddress(address, name, sizeof name, &offset, nullptr, 0, nullptr);
    *known = name[0] != '\0';
    // The longest text is 18 characters of address, a space, a name of 1023, " + " and 10 digits:
    // 1055 in all, so it fits.
    char text[1200];
    std::snprintf(text, sizeof text, "0x%016llx %s + %u", static_cast<unsigned long long>(address), name, offset);
    return text;
}

// The first 16 bytes of the image's GNU build id (zero-filled when it
// has a shorter one or none), from its loaded note segments.
void ReadBuildId(const dl_phdr_info* info, uint8_t uuid[16]) {
    std::memset(uuid, 0, 16);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        // Program header addresses are relative to where the image was loaded, so the load address
        // is added.
        const uint8_t* at = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
        uint64_t left = ph.p_memsz;
        // Each note: namesz u32, descsz u32, type u32, name and desc padded to 4.
        while (left >= 12) {
            uint32_t nameSize, descSize, type;
            std::memcpy(&nameSize, at, 4);
            std::memcpy(&descSize, at + 4, 4);
            std::memcpy(&type, at + 8, 4);
            // Rounded up to a multiple of 4: a size of 5 takes 8 bytes, 20 stays 20. The sum is
            // done in 64 bits so that a size near the 32-bit limit cannot wrap to a small one.
            const uint64_t name = (static_cast<uint64_t>(nameSize) + 3) & ~3ull;
            const uint64_t desc = (static_cast<uint64_t>(descSize) + 3) & ~3ull;
            // Written as subtractions from what is left, so nothing can overflow. A note that
            // claims more than the segment holds ends the search in this segment, and the next one
            // is tried.
            if (name > left - 12 || desc > left - 12 - name) break;
            if (type == NT_GNU_BUILD_ID && nameSize == 4 && std::memcmp(at + 12, "GNU", 4) == 0) {
                // A 20-byte id loses its last 4 bytes; a shorter one leaves the zeros set at the
                // start in place.
                std::memcpy(uuid, at + 12 + name, descSize < 16 ? descSize : 16);
                return;
            }
            at += 12 + name + desc;
            left -= 12 + name + desc;
        }
    }
}

// The base is kept beside the finished line so that the list can be sorted without parsing the
// text.
struct Module {
    uint64_t base;
    std::string line;
};

// The loader reports the main program with an empty name, hence the link. readlink adds no closing
// zero, so the string is built from the returned length; on failure the path is empty and
// AddModule leaves the image out.
std::string ImagePath(const dl_phdr_info* info) {
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return info->dlpi_name;
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);  // the program itself
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// "DBG-MODULE<base size \"name\" \"path\" 0 {uuid} 0 0>" of every image, in
// the loader's order.
int AddModule(dl_phdr_info* info, size_t, void* data) {
    const std::string path = ImagePath(info);
    if (path.empty()) return 0;  // the vDSO has no file
    // Size in memory of the executable segment; if an image has several, the last one counts. It
    // stays 0 if there is none.
    uint64_t textSize = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD && (info->dlpi_phdr[i].p_flags & PF_X) != 0)
            textSize = info->dlpi_phdr[i].p_memsz;
    uint8_t u[16];
    ReadBuildId(info, u);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    char line[2048];
    // The id's bytes are joined high byte first, so they print in stored order: 01 02 03 04
    // becomes 01020304.
    std::snprintf(line, sizeof line,
                  "DBG-MODULE<%p %08llx \"%s\" \"%s\" %u {%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x} %u %u>",
                  reinterpret_cast<void*>(info->dlpi_addr), static_cast<unsigned long long>(textSize), name.c_str(),
                  path.c_str(), 0u, static_cast<unsigned>(u[0]) << 24 | u[1] << 16 | u[2] << 8 | u[3],
                  static_cast<unsigned>(u[4] << 8 | u[5]), static_cast<unsigned>(u[6] << 8 | u[7]), u[8], u[9], u[10],
                  u[11], u[12], u[13], u[14], u[15], 0u, 0u);
    static_cast<std::vector<Module>*>(data)->push_back(Module{info->dlpi_addr, line});
    // Zero tells dl_iterate_phdr to go on; another value would end the list at this image.
    return 0;
}

std::vector<Module> LoadedModules() {
    std::vector<Module> modules;
    ::dl_iterate_phdr(AddModule, &modules);
    return modules;
}

// The three short parts match in any letter case, the directory only exactly as spelled. The
// caller passes the name and path, so a match in a folder name counts as well.
bool IsDebugModule(const std::string& line) {
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* part : {"opengl", "halcyra", "agl"})
        if (lower.find(part) != std::string::npos) return true;
    return line.find("System/Library/Extensions") != std::string::npos;
}

// Starts the text on a new line and turns bare line feeds into CR LF, leaving existing pairs
// alone: "a\nb" becomes "\r\na\r\nb\r\n". Empty text gives a single "\r\n". `text` must not be
// null.
std::string WithCrLf(const char* text) {
    std::string out = "\r\n";
    for (size_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    if (out.empty() || out.back() != '\n') out += "\r\n";
    return out;
}

}  // namespace

// Each line goes out in one unbuffered write. A failed or short write is ignored, so the report
// carries on with the next line.
void FileLogWriter::WriteLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = FormatLine(format, args);
    va_end(args);
    const ssize_t written = ::write(m_fd, line.data(), line.size());
    (void)written;
}

void VigilorReport::WriteLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = FormatLine(format, args);
    va_end(args);
    WriteRaw(line);
}

// Writes the text unchanged and without the length limit of WriteLine. Returns false when there is
// no file.
bool VigilorReport::WriteRaw(const std::string& text) {
    if (m_file == nullptr) return false;
    uint32_t count = static_cast<uint32_t>(text.size());
    return File::Write(m_file, text.data(), -1, &count, 0);
}

// A value "7" named "Vigilor.ProjectId" becomes the lines "<Vigilor.ProjectId:>", "7" and
// "<:Vigilor.ProjectId>", then an empty line. An empty value still produces both marks.
bool VigilorReport::WriteBlock(const char* name, const std::string& value) {
    return WriteRaw(std::string("<") + name + ":>\r\n" + value + "\r\n<:" + name + ">\r\n\r\n");
}

void DumpMemory(ILogWriter* writer, uint64_t address, size_t length) {
    if (writer == nullptr || length == 0) return;
    // Rows start at multiples of 16, so an unaligned range can take one row more: 16 bytes from
    // 0x401005 print the rows 0x401000 and 0x401010.
    const uint64_t start = address & ~static_cast<uint64_t>(15);
    if (start != address) {
        // A marker under the first byte.
        std::string marker(10 + static_cast<size_t>(address - start) * 3, ' ');
        if ((address - start) >= 4) marker.append(static_cast<size_t>(address - start) / 4, ' ');
        writer->WriteLine("%s*", marker.c_str());
    }
    for (uint64_t at = start; at < address + length; at += 16) {
        unsigned char bytes[16];
        // An aligned row never crosses a page boundary, so it is readable as a whole or not at
        // all. The first unreadable row ends the dump.
        if (!ReadBytes(at, bytes, sizeof bytes)) {
            writer->WriteLine("%08llX: <can't read from this address>", static_cast<unsigned long long>(at));
            return;
        }
        char line[128];
        int n = std::snprintf(line, sizeof line, "%08llX: ", static_cast<unsigned long long>(at));
        for (int g = 0; g < 4; ++g)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02X %02X %02X %02X  ", bytes[g * 4],
                               bytes[g * 4 + 1], bytes[g * 4 + 2], bytes[g * 4 + 3]);
        for (unsigned char b : bytes) line[n++] = std::isprint(b) ? static_cast<char>(b) : '.';
        line[n] = '\0';
        // Passed as an argument, not as the format, because the character column may contain
        // percent signs.
        writer->WriteLine("%s", line);
    }
}

void WriteTextReport(ILogWriter* writer, const ErrorRecord* record, uint32_t flags) {
    if (writer == nullptr || record == nullptr) return;
    if (g_textReports.fetch_add(1) != 0) {  // one at a time
        g_textReports.fetch_sub(1);
        return;
    }
    // Zero or bit 0 selects the default sections. 0x7B0000 covers registers (0x10000), threads
    // (0x80000), modules (0x400000) and memory (0x100000) with the stack (0x200000); 0x6A0000
    // leaves out registers and memory.
    if (flags == 0 || (flags & 1) != 0) flags = record->registers != nullptr ? 0x7B0000 : 0x6A0000;
    // Both sections read record->registers, so their bits are cleared even if the caller asked for
    // them.
    if (record->registers == nullptr) flags &= ~static_cast<uint32_t>(0x10000 | 0x100000);
    auto section = [&](const char* name) {
        writer->WriteLine("%s", "");
        writer->WriteLine("%s", std::string(40, '-').c_str());
        writer->WriteLine("    %s", name);
        writer->WriteLine("%s", std::string(40, '-').c_str());
        writer->WriteLine("%s", "");
    };
    writer->WriteLine("%s", std::string(78, '-').c_str());
    if ((flags & 0x10000) != 0) {
        section("x86 Registers");
        // The names are matched to record->registers->values by index, so both must keep the same
        // order. Four to a row, the 18 values give five rows, the last holding rip and rflags.
        static const char* const kNames[18] = {"rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp", "r8",
                                               "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rip", "rflags"};
        for (int i = 0; i < 18; i += 4) {
            std::string line;
            for (int j = i; j < i + 4 && j < 18; ++j) {
                char item[64];
                std::snprintf(item, sizeof item, "%-9s = %16.16lx  ", kNames[j],
                              static_cast<unsigned long>(record->registers->values[j]));
                line += item;
            }
            writer->WriteLine("%s", line.c_str());
        }
    }
    if ((flags & 0x80000) != 0) {
        section("Stack Trace (Manual)");
        const std::vector<ThreadStack> threads = ReadThreads(record);
        const int count = static_cast<int>(threads.size());
        writer->WriteLine("Showing %d/%d threads...", count, count);
        for (int i = 0; i < count; ++i) {
            const ThreadStack& t = threads[static_cast<size_t>(i)];
            writer->WriteLine("%s", "");
            writer->WriteLine("Thread %d/%d", i + 1, count);
            writer->WriteLine("ID: %08llx Stack: %08llx + %d", static_cast<unsigned long long>(t.tid),
                              static_cast<unsigned long long>(t.stackPointer), static_cast<int>(t.extent));
            for (uint64_t frame : t.frames) {
                bool known = false;
                writer->WriteLine("%s", FrameText(frame, &known).c_str());
            }
        }
    }
    if ((flags & 0x400000) != 0) {
        section("Loaded Modules");
        std::vector<Module> modules = LoadedModules();
        // Ascending load address replaces the loader's order; images with equal bases stay in that
        // order.
        std::stable_sort(modules.begin(), modules.end(), [](const Module& a, const Module& b) { return a.base < b.base; });
        for (const Module& m : modules) writer->WriteLine("%s", m.line.c_str());
    }
    if ((flags & 0x100000) != 0) {
        section("Memory Dump");
        writer->WriteLine("Code: %d bytes starting at (EIP = %08llX)", 16,
                          static_cast<unsigned long long>(record->registers->instructionPointer));
        DumpMemory(writer, record->registers->instructionPointer, 16);
        if ((flags & 0x200000) != 0) {
            writer->WriteLine("Stack: %d bytes starting at (ESP = %08llX)", 1024,
                              static_cast<unsigned long long>(record->registers->stackPointer));
            // Upwards from the stack pointer lies the part of the stack in use. An aligned pointer
            // gives 64 rows.
            DumpMemory(writer, record->registers->stackPointer, 1024);
        }
    }
    writer->WriteLine("%s", std::string(78, '-').c_str());
    // Must be reached on each path that passed the check at the top: a return added in between
    // would leave the count raised and suppress all later text reports.
    g_textReports.fetch_sub(1);
}

void WriteReportFile(ErrorRecord* record) {
    if (record == nullptr) return;
    // Registers alone do not make it a crash; without the crashed mark the file is named "Error".
    const bool crash = record->registers != nullptr && record->registers->crashed != 0;
    const std::string path =
        std::string(record->errorsFolder) + "/" + record->timeStamp + " " + (crash ? "Crash" : "Error") + ".txt";
    // Registered before the file is opened, so the path is set even when opening fails and no
    // report is written.
    SetRegisteredReportFile(path.c_str());
    File::FileHandle* file = nullptr;
    if (!File::Open(path.c_str(), File::OPEN_WRITE | File::OPEN_CREATE_ALWAYS | File::OPEN_TRUNCATE, &file)) return;
    VigilorReport report(file);
    const ProjectRegistration& r = GetProjectRegistration();
    char header[256] = "";
    if (r.productName[0] != '\0')
        std::snprintf(header, sizeof header, "%s: %s (build %d)", r.productName, r.configuration, r.build);

    report.WriteLine("%s", std::string(78, '=').c_str());
    if (header[0] != '\0') report.WriteLine("%s", header);
    const std::string user = Platform::UserName();
    const std::string machine = Platform::MachineName();
    report.WriteLine("%-10s%s", "App:", record->programName);
    report.WriteLine("%-10s%s", "Time:", record->timeStamp);
    report.WriteLine("%-10s%s", "User:", user.empty() ? "<unknown>" : user.c_str());
    report.WriteLine("%-10s%s", "Computer:", machine.empty() ? "<unknown>" : machine.c_str());
    report.WriteLine("%s", std::string(78, '-').c_str());
    report.WriteRaw(WithCrLf(record->criticalText));

    report.WriteBlock("Application", header);
    report.WriteRaw("\r\n");
    report.WriteBlock("Vigilor.ProjectId", std::to_string(r.projectId));
    report.WriteBlock("Vigilor.BuildNumber", r.build != 0 ? std::to_string(r.build) : "");
    report.WriteBlock("Vigilor.Module", "");
    report.WriteBlock("Vigilor.Platform", "");
    report.WriteBlock("Vigilor.Priority", "");

    report.WriteBlock("Vigilor.Summary", record->shortText);
    // One reading serves the assertion, the hash block and the thread list, so all three show the
    // same stacks.
    const std::vector<ThreadStack> threads = ReadThreads(record);
    // A frame's line: its symbol when one is known, else its "DBG-ADDR" line.
    auto frameLine = [](uint64_t frame, std::string* addressLine) {
        bool known = false;
        const std::string text = FrameText(frame, &known);
        char line[1400];
        // For 0x401234 this gives DBG-ADDR<0x401234>("0x0000000000401234 main + 20").
        std::snprintf(line, sizeof line, "DBG-ADDR<%p>(\"%s\")", reinterpret_cast<void*>(frame), text.c_str());
        *addressLine = line;
        return known ? text : std::string(line);
    };
    std::string assertion, hash = "DBG-OPTIONS<FunctionsOnly>\r\n";
    // ReadThreads returns at least one entry, so front() exists. The assertion shows plain symbol
    // text where a name is known, while the hash block takes the DBG-ADDR form for each frame.
    for (uint64_t frame : threads.front().frames) {
        std::string addressLine;
        assertion += frameLine(frame, &addressLine) + "\r\n";
        hash += addressLine + "\r\n";
    }
    hash += "DBG-OPTIONS<>\r\n";
    report.WriteBlock("Vigilor.Assertion", assertion);
    report.WriteBlock("Vigilor.HashBlock", hash);
    const int count = static_cast<int>(threads.size());
    report.WriteLine("%s", "");
    report.WriteLine("Showing %d threads...", count);
    report.WriteLine("======================");
    report.WriteLine("%s", "");
    for (int i = 0; i < count; ++i) {
        const ThreadStack& t = threads[static_cast<size_t>(i)];
        report.WriteLine("%s", "");
        report.WriteLine("Thread %d/%d - Thread Id: %llu", i + 1, count, static_cast<unsigned long long>(t.tid));
        report.WriteLine("======================");
        report.WriteLine("%s", "");
        std::string lines;
        for (uint64_t frame : t.frames) {
            std::string addressLine;
            lines += frameLine(frame, &addressLine) + "\r\n";
        }
        report.WriteRaw(lines);
    }
    report.WriteLine("%s", "");

    std::string debugModules;
    // The search starts at the first quote, past the base and size. AddModule's format puts a
    // quote in each line, so find succeeds and substr cannot throw.
    for (const Module& m : LoadedModules())
        if (IsDebugModule(m.line.substr(m.line.find('"')))) debugModules += m.line + "\r\n";
    report.WriteBlock("Vigilor.DebugModules", debugModules);
    report.WriteLine("%s", "");
    // Registers and memory with the stack; threads are already listed above. Without registers
    // only the two dashed rules are written.
    WriteTextReport(&report, record, 0x310000);
    File::Close(file);
}

}  // namespace Debug
}  // namespace Valdrex
