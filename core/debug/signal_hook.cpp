/*
 * Turns five hooked signals into one callback and formats their registers for the log.
 * SetSignalHandler swaps the signal actions in and out under a mutex, and a non-null g_callback
 * doubles as the mark that the hook is installed. Handler shares only atomics with the rest,
 * because a signal can interrupt a thread that holds the mutex. It stores the instruction address
 * before it runs the callback, so the callback can already read it through GetExceptionAddress.
 */
#include "core/debug/signal_hook.h"

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/log/core_log.h"

namespace Valdrex {
namespace Debug {
namespace {

constexpr int kHookedSignals[] = {SIGINT, SIGILL, SIGFPE, SIGBUS, SIGSEGV};
constexpr int kHookedCount = 5;
constexpr int kExceptionChannel = 5;

std::mutex g_mutex;
std::atomic<SignalCallback> g_callback{nullptr};
// Slot i holds the previous action of kHookedSignals[i]; the contents mean something only while a
// callback is installed.
struct sigaction g_saved[kHookedCount];
std::atomic<uint64_t> g_exceptionAddress{0};

void Handler(int signal, siginfo_t*, void* rawContext) {
    RegisterRecord registers{};
    if (rawContext != nullptr) {
        const greg_t* g = static_cast<const ucontext_t*>(rawContext)->uc_mcontext.gregs;
        // This order fixes the meaning of RegisterRecord::values: RBP is 6, RSP is 7, RIP is 16
        // and the flags are 17. FormatExceptionLog reads by these positions, so both must change
        // together.
        const int order[18] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI, REG_RBP, REG_RSP, REG_R8,
                               REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};
        for (int i = 0; i < 18; ++i) registers.values[i] = static_cast<uint64_t>(g[order[i]]);
        registers.framePointer = static_cast<uint64_t>(g[REG_RBP]);
        registers.stackPointer = static_cast<uint64_t>(g[REG_RSP]);
        registers.instructionPointer = static_cast<uint64_t>(g[REG_RIP]);
    }
    g_exceptionAddress.store(registers.instructionPointer);
    // Loaded once into a local, so a removal on another thread cannot turn the pointer null
    // between the test and the call.
    if (SignalCallback callback = g_callback.load())
        callback(SignalKindIndex(signal), signal, registers.instructionPointer, &registers);
}

}  // namespace

int SignalKindIndex(int signal) {
    switch (signal) {
        case SIGINT: return 6;
        case SIGILL: return 2;
        case SIGFPE: return 5;
        case SIGBUS:
        case SIGSEGV: return 3;
        default: return 1;
    }
}

const char* ExceptionKindName(int kindIndex) {
    static const char* const kNames[] = {"no exception",      "unknown exception", "illegal instruction",
                                         "memory access violation", "divide by zero",   "floating-point exception",
                                         "interrupt/break"};
    // An index outside 0 to 6, such as -1 or 7, gives "unknown exception".
    return kindIndex >= 0 && kindIndex < 7 ? kNames[kindIndex] : kNames[1];
}

bool SetSignalHandler(SignalCallback callback) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (callback == nullptr) {
        // Without an installed callback g_saved holds nothing to restore, so a repeated removal
        // must stop here.
        if (g_callback.load() == nullptr) return true;
        for (int i = kHookedCount - 1; i >= 0; --i) ::sigaction(kHookedSignals[i], &g_saved[i], nullptr);
        g_callback.store(nullptr);
        return true;
    }
    if (g_callback.load() != nullptr) return true;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = Handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // Stored before the first sigaction, so a signal that arrives during the loop already finds
    // its callback.
    g_callback.store(callback);
    for (int i = 0; i < kHookedCount; ++i) {
        if (::sigaction(kHookedSignals[i], &action, &g_saved[i]) != 0) {
            // Undoes only the signals already changed: a failure at i = 2 restores slots 1 and 0.
            for (int j = i - 1; j >= 0; --j) ::sigaction(kHookedSignals[j], &g_saved[j], nullptr);
            g_callback.store(nullptr);
            return false;
        }
    }
    return true;
}

uint64_t GetExceptionAddress() {
    return g_exceptionAddress.load();
}

void SetExceptionAddress(uint64_t address) {
    g_exceptionAddress.store(address);
}

std::string FormatExceptionLog(int kindIndex, uint32_t code, uint64_t address, const RegisterRecord* registers) {
    // Null registers print as zeros.
    RegisterRecord none{};
    const RegisterRecord& r = registers != nullptr ? *registers : none;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "\n\tValdrex Core Exception: %s\n\tNative Exception Code: 0x%x\n\tException Address: 0x%016llx\n"
                  "\tRAX    = 0x%016llx\n\tRBX    = 0x%016llx\n\tRCX    = 0x%016llx\n\tRDX    = 0x%016llx\n"
                  "\tRDI    = 0x%016llx\n\tRSI    = 0x%016llx\n\tRSP    = 0x%016llx\n\tRBP    = 0x%016llx\n"
                  "\tRIP    = 0x%016llx\n\tRFLAGS = 0x%016llx\n\t",
                  ExceptionKindName(kindIndex), code, static_cast<unsigned long long>(address),
                  static_cast<unsigned long long>(r.values[0]), static_cast<unsigned long long>(r.values[1]),
                  static_cast<unsigned long long>(r.values[2]), static_cast<unsigned long long>(r.values[3]),
                  static_cast<unsigned long long>(r.values[4]), static_cast<unsigned long long>(r.values[5]),
                  static_cast<unsigned long long>(r.values[7]), static_cast<unsigned long long>(r.values[6]),
                  static_cast<unsigned long long>(r.values[16]), static_cast<unsigned long long>(r.values[17]));
    return text;
}

void LogException(int kindIndex, uint32_t code, uint64_t address, const RegisterRecord* registers) {
    const std::string text = FormatExceptionLog(kindIndex, code, address, registers);
    // The block goes through "%s", so a percent sign in it is never read as a format.
    Log::Printf(kExceptionChannel, "Exceptions.log", "%s", text.c_str());
}

}  // namespace Debug
}  // namespace Valdrex
