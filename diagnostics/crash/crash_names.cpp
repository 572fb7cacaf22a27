/*
 * Turns a signal number and its siginfo_t into the short texts of a crash record. IsHardwareFault
 * and SentByProcess classify an event by its si_code, while the other public functions build a
 * text in a fixed buffer on the stack and pass it through CopyOut into the caller's buffer.
 * Nothing is kept between calls, so they may run in any order.
 */
#include "diagnostics/crash/crash_names.h"

#include <string.h>

#include <cstdint>

#include "diagnostics/stack/fixed_text.h"

namespace Valdrex {
namespace Debug {
namespace {

// A null buffer or a size of 0 is left untouched, which also keeps size - 1 from wrapping around.
// One byte is reserved for the terminator: with size 8, "EXC_BAD_ACCESS" is cut to "EXC_BAD".
void CopyOut(const FixedTextBase& text, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(out, text.c_str(), n);
    out[n] = '\0';
}

uint64_t FaultAddress(const siginfo_t* info) {
    return info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
}

}  // namespace

void SignalName(int signal, char* out, size_t size) {
    // Indexed by the signal number in the Linux x86 and ARM numbering, so the order must stay as
    // it is. Slot 0 is no signal, and the range check below never reads it.
    static const char* const kNames[] = {
        nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
        "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
        "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
        "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS",
    };
    FixedText<32> text;
    // The table ends at 31, so a real-time signal such as 34 comes out as "34".
    if (signal > 0 && signal < static_cast<int>(sizeof kNames / sizeof kNames[0])) text.Append(kNames[signal]);
    else text.AppendSigned(signal);
    CopyOut(text, out, size);
}

void SignalDescription(int signal, const siginfo_t* info, char* out, size_t size) {
    FixedText<256> text;
    // sigdescr_np gives null for a number it does not know, and unlike strsignal it neither
    // translates nor allocates.
    const char* system = ::sigdescr_np(signal);
    text.Append(system != nullptr ? system : "Unknown signal");
    if (signal == SIGILL || signal == SIGFPE || signal == SIGBUS || signal == SIGSEGV)
        text.Append(" at 0x").AppendHex(FaultAddress(info), 8);
    CopyOut(text, out, size);
}

bool IsHardwareFault(int signal, const siginfo_t* info) {
    if (info == nullptr) return false;
    if (signal != SIGSEGV && signal != SIGBUS && signal != SIGILL && signal != SIGFPE) return false;
    // Codes above 0 come from the kernel for the fault itself; SI_USER,
    // SI_TKILL, SI_QUEUE and the other sent kinds are 0 or negative.
    return info->si_code > 0 && info->si_code != SI_KERNEL;
}

void ExceptionName(int signal, char* out, size_t size) {
    FixedText<32> text;
    switch (signal) {
        case SIGSEGV:
        case SIGBUS: text.Append("EXC_BAD_ACCESS"); break;
        case SIGILL: text.Append("EXC_BAD_INSTRUCTION"); break;
        case SIGFPE: text.Append("EXC_ARITHMETIC"); break;
        default: text.Append("0x").AppendHex(static_cast<uint64_t>(signal), 8); break;
    }
    CopyOut(text, out, size);
}

void ExceptionDescription(int signal, const siginfo_t* info, char* out, size_t size) {
    FixedText<256> text;
    // Without a siginfo_t the code is 0, which matches no case below and ends as sixteen zero
    // digits.
    const int code = info != nullptr ? info->si_code : 0;
    const char* name = nullptr;
    bool withAddress = false;
    if (signal == SIGSEGV) {
        if (code == SEGV_MAPERR) name = "KERN_INVALID_ADDRESS";
        else if (code == SEGV_ACCERR) name = "KERN_PROTECTION_FAILURE";
        withAddress = true;
    } else if (signal == SIGBUS) {
        if (code == BUS_ADRERR) name = "KERN_INVALID_ADDRESS";
        else if (code == BUS_ADRALN || code == BUS_OBJERR) name = "KERN_PROTECTION_FAILURE";
        withAddress = true;
    } else if (signal == SIGILL) {
        if (code == ILL_ILLOPC || code == ILL_ILLOPN) name = "EXC_I386_INVOP";
    } else if (signal == SIGFPE) {
        if (code == FPE_INTDIV) name = "EXC_I386_DIV";
        else if (code == FPE_INTOVF) name = "EXC_I386_INTO";
        else if (code == FPE_FLTDIV || code == FPE_FLTOVF || code == FPE_FLTUND || code == FPE_FLTRES ||
                 code == FPE_FLTINV)
            name = "EXC_I386_SSEEXTERR";
        else if (code == FPE_FLTSUB) name = "EXC_I386_BOUND";
    }
    if (name != nullptr) {
        text.Append(name);
        if (withAddress) text.Append(" at 0x").AppendHex(FaultAddress(info), 8);
    } else {
        // The code is widened with its sign before it is printed, so -1 gives sixteen F digits.
        // The address is left out here even for SIGSEGV and SIGBUS.
        text.Append("0x").AppendHex(static_cast<uint64_t>(static_cast<int64_t>(code)), 16);
    }
    CopyOut(text, out, size);
}

bool SentByProcess(const siginfo_t* info) {
    if (info == nullptr) return false;
    // These are the codes of kill, sigqueue and tgkill, for which si_pid is filled in.
    return info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
}

}  // namespace Debug
}  // namespace Valdrex
