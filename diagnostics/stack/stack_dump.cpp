/*
 * Turns captured frames, module records and register sets into report text, handed piece by piece
 * to the caller's append function. DumpAllThreads lists the threads and runs DumpThread on each;
 * that captures into a local array and passes it to DumpStack, which formats frames and, on
 * request, the images behind them. DumpModules and DumpRegisters stand apart from that path. The
 * state that outlives a call here is the static thread table in DumpAllThreads, so two calls of it
 * must not overlap.
 */
#include "diagnostics/stack/stack_dump.h"

#include <ucontext.h>

#include <cstring>

#include "core/debug/thread_hold.h"
#include "diagnostics/stack/fixed_text.h"
#include "diagnostics/stack/stack_capture.h"
#include "diagnostics/stack/symbols.h"
#include "diagnostics/stack/thread_list.h"

namespace Valdrex {
namespace Debug {
namespace {

constexpr int kMaxThreads = 512;

// Cuts the text at size - 1 bytes so that the terminator fits: with size 8, a text of 20
// characters leaves 7 and the zero.
void CopyOut(const FixedTextBase& text, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.c_str(), n);
    out[n] = '\0';
}

// The width counts the text alone, not the blank and the quotes: a 10-character name at width 36
// is followed by 26 blanks, and one of 36 or more by none.
void AppendQuotedPadded(FixedTextBase& line, const char* text, size_t width) {
    line.Append(" \"").Append(text).Append("\"");
    const size_t length = std::strlen(text);
    if (length < width) line.AppendChar(' ', width - length);
}

}  // namespace

void FormatFrameLine(const StackFrame& frame, char* out, size_t size) {
    FixedText<512> line;
    line.AppendUnsigned(frame.index, 3).Append(" 0x").AppendHex(frame.returnAddress, 8);
    SymbolInfo symbol;
    // Frame 0 is where the thread stands, the others are return addresses.
    const bool known = frame.index == 0 ? LookupSymbol(frame.returnAddress, &symbol)
                                        : LookupReturnAddress(frame.returnAddress, &symbol);
    // Module and symbol are tested apart, so an address in a known image without a matching symbol
    // still shows its module, and an address in no image leaves just index and address.
    if (known && symbol.moduleIdentifier[0] != '\0') AppendQuotedPadded(line, symbol.moduleIdentifier, 36);
    if (known && symbol.name[0] != '\0') {
        line.Append(" ").Append(symbol.name);
        if (symbol.offset != 0) line.Append(" + ").AppendUnsigned(symbol.offset);
    }
    CopyOut(line, out, size);
}

void FormatModuleLine(const ModuleInfo& module, char* out, size_t size) {
    FixedText<512> line;
    // The last address is inclusive: a header at 0x1000 with textSize 0x200 ends at 0x11ff. With
    // size 0 the subtraction would wrap, so the range then ends where it starts.
    const uint64_t last = module.headerAddress + (module.textSize > 0 ? module.textSize - 1 : 0);
    line.Append("0x").AppendHex(module.headerAddress, 8).Append(" - 0x").AppendHex(last, 8);
    AppendQuotedPadded(line, module.identifier, 36);
    line.Append(" (").Append(module.version).Append(")");
    // Here too the padding ignores the punctuation: "1.2.3" has 5 characters, so 6 blanks follow
    // the closing parenthesis.
    const size_t versionLength = std::strlen(module.version);
    if (versionLength < 11) line.AppendChar(' ', 11 - versionLength);
    line.Append(" <");
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) line.Append("-");
        line.AppendHex(module.uuid[i], 2);
    }
    line.Append("> \"").Append(module.path).Append("\"");
    CopyOut(line, out, size);
}

void DumpStack(ThreadId thread, const StackFrame* frames, int count, AppendFunction append, void* context,
               bool withModules) {
    if (append == nullptr) return;
    FixedText<256> header;
    header.Append("Thread 0x").AppendHex(static_cast<uint64_t>(thread), 8);
    char name[64];
    // A thread that has ended or whose name cannot be read leaves the name empty, and the header
    // line then carries the id alone.
    GetThreadName(thread, name, sizeof name);
    if (name[0] != '\0') header.Append(" \"").Append(name).Append("\"");
    header.Append("\n");
    append(context, header.c_str());

    uint32_t previous = 0;
    char line[512];
    for (int i = 0; i < count; ++i) {
        // Relies on frames in ascending index order. After index 12, index 40 reports 40 - 12 - 1
        // = 27 skipped frames, while 13 reports none.
        if (frames[i].index > previous + 1) {
            FixedText<64> skipped;
            skipped.Append("...<skipped ").AppendUnsigned(frames[i].index - previous - 1).Append(" frames>...\n");
            append(context, skipped.c_str());
        }
        previous = frames[i].index;
        FormatFrameLine(frames[i], line, sizeof line);
        append(context, line);
        append(context, "\n");
    }
    if (!withModules) return;

    append(context, "\nModules\n");
    // The distinct images of the frames, in header order.
    uint64_t bases[kDumpFrames * 2];
    int baseCount = 0;
    ModuleInfo module;
    // The bound on baseCount keeps a caller's larger frame count from writing past the array.
    // Frames that lie in no image add nothing.
    for (int i = 0; i < count && baseCount < kDumpFrames * 2; ++i) {
        if (!FindModule(frames[i].returnAddress, &module)) continue;
        bool seen = false;
        for (int j = 0; j < baseCount; ++j) seen = seen || bases[j] == module.headerAddress;
        if (!seen) bases[baseCount++] = module.headerAddress;
    }
    // Insertion sort in place, which needs no further memory; the list holds at most 100 bases.
    for (int i = 1; i < baseCount; ++i)
        for (int j = i; j > 0 && bases[j - 1] > bases[j]; --j) {
            const uint64_t t = bases[j];
            bases[j] = bases[j - 1];
            bases[j - 1] = t;
        }
    for (int i = 0; i < baseCount; ++i) {
        // Just the base addresses were kept, so each module record is looked up again here, and a
        // base that no longer resolves is passed over.
        if (!FindModule(bases[i], &module)) continue;
        FormatModuleLine(module, line, sizeof line);
        append(context, line);
        append(context, "\n");
    }
}

// Must stay a real call. For the calling thread, frame 0 of CaptureStack is the return address
// into this function, and the extra skip drops it; were this inlined, the extra skip would drop a
// frame of the caller instead. Another thread's stack does not contain this call, so its skip
// stays as given.
__attribute__((noinline)) void DumpThread(ThreadId thread, AppendFunction append, void* context, int skip,
                                          bool withModules) {
    if (thread == 0 || append == nullptr) return;
    StackFrame frames[kDumpFrames];
    const int count = CaptureStack(thread, thread == CurrentThreadId() ? skip + 1 : skip, frames, kDumpFrames);
    DumpStack(thread, frames, count, append, context, withModules);
}

void DumpAllThreads(AppendFunction append, void* context, ThreadId excluded) {
    if (append == nullptr) return;
    // Static, so that 512 ids of 4 bytes (2 KB) take no room on the stack the dump runs on.
    static ThreadId threads[kMaxThreads];
    const int count = ListThreads(threads, kMaxThreads);
    // A flag rather than i > 0, since the excluded thread may come first in the list and the text
    // would then open with a separator.
    bool first = true;
    for (int i = 0; i < count; ++i) {
        if (threads[i] == excluded) continue;
        if (!first) append(context, "\n\n");
        first = false;
        DumpThread(threads[i], append, context, 0, false);
    }
}

void DumpModules(AppendFunction append, void* context) {
    if (append == nullptr) return;
    // The callback captures nothing and receives one pointer, so the append function and its
    // context travel together in this struct, which lives until the function returns.
    struct Sink {
        AppendFunction append;
        void* context;
    } sink{append, context};
    EnumerateModules(
        [](const ModuleInfo& module, void* raw) {
            Sink* s = static_cast<Sink*>(raw);
            char line[512];
            FormatModuleLine(module, line, sizeof line);
            s->append(s->context, line);
            s->append(s->context, "\n");
        },
        &sink);
}

void DumpRegisters(ThreadId thread, AppendFunction append, void* context) {
    if (thread == 0 || append == nullptr) return;
    ThreadRegisters registers;
    // Three sources in order: the registers stored for a held thread, then getcontext for the
    // calling thread, then GetThreadRegisters. The first that succeeds is used, and if none does
    // nothing is written.
    bool ok = GetHeldThreadRegisters(thread, &registers);
    if (!ok && thread == CurrentThreadId()) {
        ucontext_t own;
        if (::getcontext(&own) == 0) {
            // The copied context still holds a pointer into `own`, which is gone after this block,
            // so the floating-point state is copied as well and read below from registers.fpState,
            // not through that pointer.
            std::memcpy(&registers.context, &own, sizeof own);
            registers.hasFpState = own.uc_mcontext.fpregs != nullptr;
            if (registers.hasFpState) std::memcpy(&registers.fpState, own.uc_mcontext.fpregs, sizeof registers.fpState);
            ok = true;
        }
    }
    if (!ok) ok = GetThreadRegisters(thread, &registers);
    if (!ok) return;

    const greg_t* g = registers.context.uc_mcontext.gregs;
    // One 64-bit slot packs the selectors in 16-bit fields: cs lowest, then gs, then fs.
    // 0x002b000000000033 gives cs 0x33, gs 0 and fs 0; the masks drop the top field.
    const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
    struct Item {
        const char* name;
        uint64_t value;
    };
    const Item items[] = {
        {"rax", static_cast<uint64_t>(g[REG_RAX])}, {"rbx", static_cast<uint64_t>(g[REG_RBX])},
        {"rcx", static_cast<uint64_t>(g[REG_RCX])}, {"rdx", static_cast<uint64_t>(g[REG_RDX])},
        {"rdi", static_cast<uint64_t>(g[REG_RDI])}, {"rsi", static_cast<uint64_t>(g[REG_RSI])},
        {"rbp", static_cast<uint64_t>(g[REG_RBP])}, {"rsp", static_cast<uint64_t>(g[REG_RSP])},
        {"r8", static_cast<uint64_t>(g[REG_R8])},   {"r9", static_cast<uint64_t>(g[REG_R9])},
        {"r10", static_cast<uint64_t>(g[REG_R10])}, {"r11", static_cast<uint64_t>(g[REG_R11])},
        {"r12", static_cast<uint64_t>(g[REG_R12])}, {"r13", static_cast<uint64_t>(g[REG_R13])},
        {"r14", static_cast<uint64_t>(g[REG_R14])}, {"r15", static_cast<uint64_t>(g[REG_R15])},
        {"rip", static_cast<uint64_t>(g[REG_RIP])}, {"rflags", static_cast<uint64_t>(g[REG_EFL])},
        {"cs", csgsfs & 0xFFFF},                    {"gs", (csgsfs >> 16) & 0xFFFF},
        {"fs", (csgsfs >> 32) & 0xFFFF},
    };
    const int itemCount = static_cast<int>(sizeof items / sizeof items[0]);
    FixedText<1536> block;
    for (int i = 0; i < itemCount; ++i) {
        block.AppendRight(items[i].name, 10).Append(" : 0x").AppendHex(items[i].value, 16, false);
        // Five registers to a line. The 21 items fill four lines and leave fs alone on a fifth,
        // which the second condition ends.
        const bool lineEnd = i % 5 == 4 || i == itemCount - 1;
        block.Append(lineEnd ? "\n" : " ");
    }
    block.Append("\n");
    append(context, block.c_str());

    if (!registers.hasFpState) return;
    const _libc_fpstate& fp = registers.fpState;
    // Each SSE register takes 10 + 2 + 4 x 11 + 1 = 57 characters, so sixteen take 912 and, with
    // 49 for the control line, the block fits the buffer.
    FixedText<1536> sse;
    sse.AppendRight("mxcsr", 10).Append(" : 0x").AppendHex(fp.mxcsr, 8, false).Append(" ");
    sse.AppendRight("mxcsrmask", 10).Append(" : 0x").AppendHex(fp.mxcr_mask, 8, false).Append("\n\n");
    for (int r = 0; r < 16; ++r) {
        // The zeros end the string after one or two digits: r = 12 sets '1' and '2' for "xmm12".
        char name[8] = {'x', 'm', 'm', 0, 0, 0, 0, 0};
        if (r < 10) name[3] = static_cast<char>('0' + r);
        else {
            name[3] = '1';
            name[4] = static_cast<char>('0' + r - 10);
        }
        sse.AppendRight(name, 10).Append(" :");
        // Element 0 is the lowest 32 bits, so the words of a register run from least to most
        // significant.
        for (int w = 0; w < 4; ++w) sse.Append(" 0x").AppendHex(fp._xmm[r].element[w], 8, false);
        sse.Append(r % 2 == 1 ? "\n" : " ");
    }
    append(context, sse.c_str());
}

}  // namespace Debug
}  // namespace Valdrex
