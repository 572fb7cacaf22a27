/*
 * Passes a hardware fault from a signal handler to a waiting thread that reports it. HandleFault
 * stores the registers, signal, code and address in globals and moves g_state from FAULT_NONE to
 * FAULT_POSTED; ExceptionThread sleeps on that word as a futex, wakes, describes the fault and
 * calls ReportError. InstallFaultHandler starts the thread before it sets the signal actions, and
 * removal restores the actions before it stops the thread, so that a posted fault finds a reader.
 */
#include "core/debug/fault_handler.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/debug/error_dispatch.h"
#include "core/debug/thread_hold.h"  // CurrentThreadTid
#include "platform/bundle.h"
#include "platform/folders.h"
#include "platform/plist.h"

namespace Valdrex {
namespace Debug {
namespace {

// g_previous and the loops that install and restore share this array's index, so another signal
// also needs the array size and loop bounds changed.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction g_previous[4];
std::atomic<bool> g_installed{false};

// The fault handed from the faulting thread (in its signal handler, where
// nothing may allocate) to the exception thread, which reports it.
enum FaultState : int { FAULT_NONE = 0, FAULT_POSTED, FAULT_QUIT };
// The plain globals below need no lock: they are written before the release store of FAULT_POSTED
// and read after the acquire load that sees it.
std::atomic<int> g_state{FAULT_NONE};
// Holds the id of the first faulting thread and is not reset, so at most one fault is posted in
// the life of the process.
std::atomic<pid_t> g_handlingThread{0};
std::atomic<pid_t> g_exceptionThread{0};
pthread_t g_thread;
int g_signal = 0, g_code = 0;
const void* g_address = nullptr;
RegisterRecord g_registers;
char g_description[256];

// The register order of RegisterRecord::values.
constexpr int kRegisterOrder[18] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI, REG_RBP, REG_RSP, REG_R8,
                                    REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL};

// The futex call works on a plain 32-bit int, hence the size check before the atomic is viewed as
// one.
int* FutexWord(std::atomic<int>* word) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex word layout");
    return reinterpret_cast<int*>(word);
}

void HandleFault(int signal, siginfo_t* info, void* rawContext) {
    const pid_t self = CurrentThreadTid();
    // A fault of the exception thread itself: nothing can report it.
    if (self == g_exceptionThread.load()) ::_exit(1);
    pid_t none = 0;
    // On failure the exchange writes the owner's id into none, which tells a second fault of this
    // thread from a fault of another thread.
    if (!g_handlingThread.compare_exchange_strong(none, self)) {
        if (none == self) ::_exit(1);  // a fault while this thread's own is posted
        for (;;) ::pause();            // the first report ends the process
    }
    const ucontext_t* context = static_cast<const ucontext_t*>(rawContext);
    RegisterRecord& r = g_registers;
    std::memset(&r, 0, sizeof r);
    for (int i = 0; i < 18; ++i) r.values[i] = static_cast<uint64_t>(context->uc_mcontext.gregs[kRegisterOrder[i]]);
    r.framePointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
    r.stackPointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
    r.instructionPointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
    r.thread = static_cast<uint64_t>(self);
    r.crashed = 0;  // reports of this handler are named "Error"
    g_signal = signal;
    g_code = info != nullptr ? info->si_code : 0;
    g_address = info != nullptr ? info->si_addr : nullptr;
    // g_state stays FAULT_POSTED from here on, so the wait below goes back to sleep after a stray
    // wake-up and the faulting instruction is not run again.
    g_state.store(FAULT_POSTED, std::memory_order_release);
    ::syscall(SYS_futex, FutexWord(&g_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    // Held here until the report ends the process.
    for (;;) ::syscall(SYS_futex, FutexWord(&g_state), FUTEX_WAIT_PRIVATE, FAULT_POSTED, nullptr, nullptr, 0);
}

void* ExceptionThread(void*) {
    g_exceptionThread.store(CurrentThreadTid());
    int state;
    // The kernel sleeps just while the word still holds FAULT_NONE, so a fault posted between the
    // load and the call is not missed. The loop covers early wake-ups.
    while ((state = g_state.load(std::memory_order_acquire)) == FAULT_NONE)
        ::syscall(SYS_futex, FutexWord(&g_state), FUTEX_WAIT_PRIVATE, FAULT_NONE, nullptr, nullptr, 0);
    if (state == FAULT_QUIT) return nullptr;
    DescribeFault(g_signal, g_code, g_address, g_description, sizeof g_description);
    // The line of -1 keeps a line number out of the short text. ReportError can return, for
    // instance when the pre-hook answers true; the exit below then still ends the process, as the
    // faulting thread waits without end.
    ReportError(kFatalExceptionCode, "short exception", -1, g_description, 1, &g_registers);
    ::_exit(1);
}

// out must already be terminated, which is why DescribeFault empties it first. Text that does not
// fit is cut, and later calls then add nothing.
void Append(char* out, size_t size, const char* text) {
    const size_t used = std::strlen(out);
    if (used + 1 < size) std::snprintf(out + used, size - used, "%s", text);
}

// After a posted fault the thread is left unjoined, since it ends the process instead of
// returning.
void StopExceptionThread() {
    int expected = FAULT_NONE;
    if (!g_state.compare_exchange_strong(expected, FAULT_QUIT)) return;  // a fault is being reported
    ::syscall(SYS_futex, FutexWord(&g_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    ::pthread_join(g_thread, nullptr);
    g_exceptionThread.store(0);
}

}  // namespace

void DescribeFault(int signal, int code, const void* address, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    switch (signal) {
        case SIGSEGV:
        case SIGBUS: {
            Append(out, size, "EXC_BAD_ACCESS");
            // SEGV_ACCERR for SIGSEGV and BUS_ADRERR for SIGBUS are named protection failures;
            // other codes of these signals become invalid addresses.
            const bool protection = signal == SIGSEGV ? code == SEGV_ACCERR : code == BUS_ADRERR;
            Append(out, size, protection ? " KERN_PROTECTION_FAILURE" : " KERN_INVALID_ADDRESS");
            // The low word is printed first: address 0x7f0012345678 gives " 12345678 00007f00".
            const uint64_t at = reinterpret_cast<uintptr_t>(address);
            char words[32];
            std::snprintf(words, sizeof words, " %8.8x %8.8x", static_cast<unsigned>(at & 0xFFFFFFFFu),
                          static_cast<unsigned>(at >> 32));
            Append(out, size, words);
            break;
        }
        case SIGILL:
            Append(out, size, "EXC_BAD_INSTRUCTION EXC_I386_INVOP");
            break;
        case SIGFPE: {
            Append(out, size, "EXC_ARITHMETIC");
            // A code not listed here leaves the bare "EXC_ARITHMETIC".
            switch (code) {
                case FPE_INTDIV: Append(out, size, " EXC_I386_DIV"); break;
                case FPE_INTOVF: Append(out, size, " EXC_I386_INTO"); break;
                case FPE_FLTSUB: Append(out, size, " EXC_I386_BOUND"); break;
                case FPE_FLTDIV:
                case FPE_FLTOVF:
                case FPE_FLTUND:
                case FPE_FLTRES:
                case FPE_FLTINV: Append(out, size, " EXC_I386_SSEEXTERR"); break;
                default: break;
            }
            break;
        }
        default:
            Append(out, size, "UNKNOWN EXCEPTION");
            break;
    }
}

bool InstallFaultHandler() {
    if (g_installed.exchange(true)) return true;
    // An earlier stop leaves FAULT_QUIT here, on which a new thread would return at once.
    g_state.store(FAULT_NONE);
    if (::pthread_create(&g_thread, nullptr, ExceptionThread, nullptr) != 0) {
        g_installed.store(false);
        return false;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = HandleFault;
    // SA_ONSTACK uses the thread's alternate signal stack if it has set one; after a stack
    // overflow the normal stack has no room for the handler.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 4; ++i) {
        // When one action cannot be set, those already set are put back before the thread is
        // stopped, and clearing g_installed allows another try.
        if (::sigaction(kFaultSignals[i], &action, &g_previous[i]) != 0) {
            while (--i >= 0) ::sigaction(kFaultSignals[i], &g_previous[i], nullptr);
            StopExceptionThread();
            g_installed.store(false);
            return false;
        }
    }
    return true;
}

void UninstallFaultHandler() {
    if (!g_installed.exchange(false)) return;
    for (int i = 3; i >= 0; --i) ::sigaction(kFaultSignals[i], &g_previous[i], nullptr);
    StopExceptionThread();
}

// Looks up the bundle identifier, then reads the plist of that name in the preferences folder. A
// failure at any step answers false, which leaves the handler enabled. An identifier with a slash
// is refused because it would change the folder being read.
bool IsFaultHandlerDisabledByUser() {
    Platform::PlistValue info;
    std::string error;
    if (!Platform::ReadBundleInfo(Platform::MainBundlePath(), &info, &error)) return false;
    const std::string* identifier = info.FindString("CFBundleIdentifier");
    std::string folder;
    if (identifier == nullptr || identifier->empty() || identifier->find('/') != std::string::npos ||
        !Platform::FindFolder(Platform::Folder::Preferences, false, &folder, &error))
        return false;
    Platform::PlistValue defaults;
    if (!Platform::ReadPlistFile(folder + "/" + *identifier + ".plist", &defaults, &error)) return false;
    const Platform::PlistValue* value = defaults.Find("DisableExceptionHandler");
    return value != nullptr && value->AsBool().value_or(false);
}

}  // namespace Debug
}  // namespace Valdrex
