/*
 * Turns fatal signals, hardware faults and std::terminate into one call of a callback, with the
 * other threads held. A faulting thread passes a request through a pipe to a server thread and
 * sleeps until the reply tells it how to go on. Signals such as SIGINT are blocked before main and
 * taken by a thread of their own. One flag lets a single crash be handled at a time, and process
 * ids beside the threads' state tell a forked child that those threads are not its own.
 * InstallCrashHandler loads what the handlers need before installing them.
 */
#include "diagnostics/crash/crash_handler.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

#include "core/debug/debugger.h"
#include "core/debug/fault_handler.h"
#include "core/debug/thread_hold.h"
#include "core/thread/thread.h"
#include "diagnostics/crash/crash_names.h"
#include "diagnostics/crash/thread_suspension.h"
#include "diagnostics/stack/fixed_text.h"
#include "diagnostics/stack/modules.h"
#include "diagnostics/stack/stack_capture.h"
#include "diagnostics/stack/stack_dump.h"
#include "diagnostics/stack/symbols.h"
#include "diagnostics/stack/thread_list.h"
#include "platform/thread_name.h"

namespace Valdrex {
namespace Debug {
namespace {

// Mapped at installation and unmapped when a handling begins, so that a process out of address
// space has room for its report.
constexpr size_t kReserveBytes = 16 * 1024 * 1024;
constexpr size_t kHandlerStackBytes = 8 * 1024 * 1024;
constexpr int kSampleFrames = 50;
constexpr int kAsyncSignals[] = {SIGINT, SIGQUIT, SIGABRT, SIGTERM};
constexpr int kFaultSignals[] = {SIGILL, SIGFPE, SIGBUS, SIGSEGV};
constexpr int kResetSignals[] = {SIGTRAP, SIGSYS, SIGINT, SIGQUIT, SIGABRT, SIGTERM};

std::atomic<CrashCallback> g_callback{nullptr};
std::atomic<bool> g_handling{false};
std::atomic<ThreadId> g_handlingThread{0};  // the thread that calls the callback
std::atomic<void*> g_reserve{nullptr};
// The pids are compared with getpid(): a forked child copies these values but not the threads they
// stand for, so a mismatch means "not set up here".
std::atomic<pid_t> g_installedPid{0};
std::atomic<pid_t> g_asyncPid{0};
std::atomic<pid_t> g_serversPid{0};
std::atomic<ThreadId> g_exceptionThread{0};
std::atomic<ThreadId> g_fatalThread{0};
std::atomic<ThreadId> g_asyncThread{0};
// Looked up at installation: dlsym takes the loader's lock.
std::atomic<uint64_t> g_abortAddress{0};
std::atomic<uint64_t> g_mainLoopTurns{0};
int g_faultPipe[2] = {-1, -1};
struct sigaction g_previous[NSIG];
bool g_previousSaved = false;
// The sigaction handler's SA_RESETHAND, for the signals the async thread takes.
std::atomic<bool> g_asyncDelivered[NSIG];

// A callback result of 0 becomes HANDLED, above 0 PASS (back to the action saved at installation),
// below 0 FAIL (the default action). RETRY means that another crash was being handled. PENDING is
// the value the faulting thread sleeps on.
enum Reply : int { REPLY_PENDING = 0, REPLY_HANDLED, REPLY_PASS, REPLY_FAIL, REPLY_RETRY };

// Lives on the faulting thread's stack; the pointers stay valid because that thread does not leave
// its handler before the reply changes.
struct FaultRequest {
    ThreadId thread;
    int signal;
    siginfo_t info;
    const ucontext_t* context;
    std::atomic<int> reply;
};

int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepMs(long ms) {
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep writes the remaining time
    // back into `t`, so the loop sleeps the rest and does not start over.
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// The exchange lets one thread in; the others get false and must not call LeaveCrashHandling. The
// reserve is swapped for null, so it is unmapped once.
bool EnterCrashHandling() {
    if (g_handling.exchange(true, std::memory_order_acq_rel)) return false;
    g_handlingThread.store(CurrentThreadId());
    if (void* reserve = g_reserve.exchange(nullptr)) ::munmap(reserve, kReserveBytes);
    return true;
}

void LeaveCrashHandling() {
    // The thread id is cleared before the flag: in the other order a new handler could enter and
    // store its id, and this store would wipe it out.
    g_handlingThread.store(0);
    g_handling.store(false, std::memory_order_release);
}

// A fault of another thread while a crash is handled waits for the end of
// that handling (which ends the process in this system) instead of taking
// the default action, which would cut the report short.
void WaitWhileAnotherCrashIsHandled() {
    while (g_handling.load(std::memory_order_acquire)) SleepMs(10);
}

void SetAction(int signal, void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

// The signal's default action, from a thread that may have it blocked.
void TakeDefaultAction(int signal) {
    SetAction(signal, SIG_DFL);
    // While blocked, the signal stays pending on this thread, the one tgkill names, and the
    // unblock below delivers it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::syscall(SYS_tgkill, ::getpid(), CurrentThreadId(), signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);  // only reached when the action did not end the process
}

bool SameFrames(const StackFrame* a, int na, const StackFrame* b, int nb) {
    if (na != nb) return false;
    for (int i = 0; i < na; ++i)
        if (a[i].returnAddress != b[i].returnAddress) return false;
    return true;
}

// The main thread counts as hung when its stack stays the same for a second
// and its event loop does not go round meanwhile (an idle loop waits with
// the same frames each time it is sampled).
bool MainThreadHangs(ThreadId mainThread) {
    StackFrame reference[kSampleFrames], sample[kSampleFrames];
    // Read before the reference stack is taken, so that a loop turn during the capture already
    // counts as a sign of life.
    const uint64_t turns = g_mainLoopTurns.load(std::memory_order_relaxed);
    const int referenceCount = CaptureStack(mainThread, 0, reference, kSampleFrames);
    const int64_t start = MonotonicNs();
    for (int round = 0; round < 1000; ++round) {
        // Each round sleeps at least 1 ms, so 1000 rounds last a second or more; the clock ends
        // the loop after fewer rounds when captures are slow.
        if (MonotonicNs() - start > 1000000000) break;
        const int count = CaptureStack(mainThread, 0, sample, kSampleFrames);
        if (!SameFrames(reference, referenceCount, sample, count)) return false;
        if (g_mainLoopTurns.load(std::memory_order_relaxed) != turns) return false;
        SleepMs(1);
    }
    return true;
}

// The two fault servers must run on while other threads are held: a fault inside the callback is
// forwarded to them, and its thread waits for their answer. `extra` is one more thread to leave
// alone, 0 for none.
void ExemptHandlerThreads(ThreadId exempt[3], ThreadId extra) {
    exempt[0] = g_exceptionThread.load();
    exempt[1] = g_fatalThread.load();
    exempt[2] = extra;
}

// Runs on the interrupted thread, or on the async thread with a null context. A signal that
// arrives during another handling returns at once. A callback result above 0 (also used without a
// callback) takes the default action, below 0 sends the signal again and exits with status 1, and
// 0 lets the process go on.
void HandleSignalEvent(int signal, const siginfo_t* info, const ucontext_t* context, bool onAsyncThread) {
    if (!EnterCrashHandling()) return;
    const ThreadId self = CurrentThreadId();
    const pid_t ownPid = ::getpid();
    // Only a signal that a process sent carries a meaningful sender pid.
    const bool fromProcess = SentByProcess(info) && info->si_pid != 0 && info->si_pid != ownPid;
    // On Linux the main thread's id equals the process id.
    const ThreadId mainThread = static_cast<ThreadId>(ownPid);
    // Sampled before the others are held, so that the main thread runs on.
    const bool hung = fromProcess && self != mainThread && MainThreadHangs(mainThread);

    const int ownSlot = context != nullptr ? RegisterStoppedThread(self, context) : -1;
    ThreadSuspension suspension;
    ThreadId exempt[3];
    ExemptHandlerThreads(exempt, 0);
    suspension.SuspendOtherThreads(exempt, 3);

    // The texts are built in fixed buffers, since a held thread may own the heap's lock and an
    // allocation would then never return.
    FixedText<32> kind;
    char name[32];
    SignalName(signal, name, sizeof name);
    kind.Append(name);
    char description[256];
    SignalDescription(signal, info, description, sizeof description);
    FixedText<256> fullDescription;
    fullDescription.Append(description);

    // The thread to report: for a signal from another process the main thread if it hangs, else
    // none (0); for another SIGABRT the thread with abort on its stack, or 0 if none is found,
    // because the async thread may have taken the signal; otherwise this thread.
    ThreadId thread = self;
    if (fromProcess) {
        thread = hung ? mainThread : 0;
        if (hung) kind.Append(" [HANG]");
    } else if (signal == SIGABRT) {
        thread = FindThreadInFunction(g_abortAddress.load());
    }

    // The flag is given up last, so that the next handling starts only after this one has resumed
    // the threads and released its slot.
    auto finish = [&] {
        suspension.ResumeAll();
        ReleaseThread(ownSlot);
        LeaveCrashHandling();
    };
    // A SIGTERM without a hang is not reported and the process runs on. Its one delivery is used
    // up by then, so the next SIGTERM takes the default action.
    if (signal == SIGTERM && !hung) {
        finish();
        return;
    }
    // Appends the sender, for example " from kill[4242]".
    if (fromProcess) {
        char sender[128];
        GetProcessName(info->si_pid, sender, sizeof sender);
        fullDescription.Append(" from ").Append(sender).Append("[").AppendUnsigned(static_cast<uint64_t>(info->si_pid)).Append("]");
    }

    CrashInfo crash;
    crash.kind = kind.c_str();
    crash.description = fullDescription.c_str();
    crash.thread = thread;
    const CrashCallback callback = g_callback.load();
    const int result = callback != nullptr ? callback(&crash) : 1;
    if (result > 0) {
        // The async thread has the signal blocked, so a plain raise would leave it pending there;
        // in a signal handler SA_NODEFER keeps it deliverable.
        if (onAsyncThread) {
            TakeDefaultAction(signal);
        } else {
            SetAction(signal, SIG_DFL);
            ::raise(signal);
        }
    } else if (result < 0) {
        ::kill(ownPid, signal);
        ::_Exit(1);
    }
    finish();
}

// Returns at once when the word no longer holds `expected`, and may also return early on a signal,
// so the caller must test the word again.
void FutexWait(std::atomic<int>* word, int expected) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<int>* word) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// On the faulting thread: hands the fault to the exception threads and
// waits; false when they cannot be reached.
bool ForwardFault(int signal, const siginfo_t* info, const ucontext_t* context) {
    // A forked child inherits the pipe but no servers; a write from it would hand the parent's
    // server a pointer into the child's memory.
    if (g_serversPid.load() != ::getpid() || g_faultPipe[1] < 0) return false;
    FaultRequest request;
    request.thread = CurrentThreadId();
    request.signal = signal;
    std::memcpy(&request.info, info, sizeof request.info);
    request.context = context;
    request.reply.store(REPLY_PENDING);
    // Only the pointer goes through the pipe. A write this small is atomic, so requests of threads
    // that fault together do not mix.
    FaultRequest* pointer = &request;
    ssize_t written;
    do {
        written = ::write(g_faultPipe[1], &pointer, sizeof pointer);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(sizeof pointer)) return false;
    // The acquire load pairs with the release store in ServeFault, so what the callback changed is
    // visible before the instruction runs again.
    int reply;
    while ((reply = request.reply.load(std::memory_order_acquire)) == REPLY_PENDING) FutexWait(&request.reply, REPLY_PENDING);
    if (reply == REPLY_RETRY) WaitWhileAnotherCrashIsHandled();  // then fault again, and be handled
    else if (reply == REPLY_PASS && g_previousSaved) ::sigaction(signal, &g_previous[signal], nullptr);
    else if (reply != REPLY_HANDLED) SetAction(signal, SIG_DFL);
    // Returning re-executes the faulting instruction under the new action.
    return true;
}

void ServeFault(FaultRequest* request) {
    // The handling thread itself faulting gets the default action.
    int reply = g_handlingThread.load() == request->thread ? REPLY_FAIL : REPLY_RETRY;
    // If thread 7 faults inside its own callback, g_handlingThread is 7 and the answer is FAIL; a
    // fault of thread 8 at that time gets RETRY. Entering replaces that answer with the
    // callback's.
    if (EnterCrashHandling()) {
        const int faultSlot = RegisterStoppedThread(request->thread, request->context);
        ThreadSuspension suspension;
        ThreadId exempt[3];
        // The faulting thread is already stopped in its futex wait, and its saved context is
        // registered above, so it need not be held.
        ExemptHandlerThreads(exempt, request->thread);
        suspension.SuspendOtherThreads(exempt, 3);

        char kind[32], description[256];
        ExceptionName(request->signal, kind, sizeof kind);
        ExceptionDescription(request->signal, &request->info, description, sizeof description);
        CrashInfo crash;
        crash.kind = kind;
        crash.description = description;
        crash.thread = request->thread;
        const CrashCallback callback = g_callback.load();
        const int result = callback != nullptr ? callback(&crash) : 1;
        reply = result == 0 ? REPLY_HANDLED : (result > 0 ? REPLY_PASS : REPLY_FAIL);

        suspension.ResumeAll();
        ReleaseThread(faultSlot);
        LeaveCrashHandling();
    }
    // The last access to the request: once the reply is visible the faulting thread may return and
    // its stack frame vanish. The wake uses the address alone.
    request->reply.store(reply, std::memory_order_release);
    FutexWake(&request->reply);
}

// A null argument makes the first server, which starts the second. Both read the same pipe, so
// while one is inside the callback the other can still answer a fault, even one raised by that
// callback.
void* FaultServer(void* fatal) {
    EnsureAlternateSignalStack();
    if (fatal != nullptr) {
        Platform::SetCurrentThreadName("Fatal Exception Handler");
        g_fatalThread.store(CurrentThreadId());
    } else {
        Platform::SetCurrentThreadName("Exception Handler");
        g_exceptionThread.store(CurrentThreadId());
        pthread_t second;
        // Without a second server the first ends too; g_fatalThread stays 0, and the installation
        // does not count the servers as running.
        if (::pthread_create(&second, nullptr, FaultServer, reinterpret_cast<void*>(1)) != 0) return nullptr;
        ::pthread_detach(second);
    }
    for (;;) {
        FaultRequest* request = nullptr;
        const ssize_t n = ::read(g_faultPipe[0], &request, sizeof request);
        if (n == static_cast<ssize_t>(sizeof request) && request != nullptr) ServeFault(request);
        else if (n < 0 && errno != EINTR) SleepMs(10);
    }
}

extern "C" void HandleSignal(int signal, siginfo_t* info, void* rawContext) {
    // The interrupted code may be about to read errno, so the handler must leave it as it was.
    const int savedErrno = errno;
    const ucontext_t* context = static_cast<const ucontext_t*>(rawContext);
    const bool fault = IsHardwareFault(signal, info);
    // A fault that the servers cannot take is handled on this thread, like any other signal.
    if (!(fault && ForwardFault(signal, info, context))) {
        if (fault && g_handling.load()) {
            // Returning would only fault again at once.
            if (g_handlingThread.load() == CurrentThreadId()) SetAction(signal, SIG_DFL);
            else WaitWhileAnotherCrashIsHandled();
        } else {
            HandleSignalEvent(signal, info, context, false);
        }
    }
    errno = savedErrno;
}

void* AsyncSignalThread(void*) {
    Platform::SetCurrentThreadName("Async Signal Handler");
    EnsureAlternateSignalStack();
    g_asyncThread.store(CurrentThreadId());
    sigset_t set;
    sigemptyset(&set);
    for (int s : kAsyncSignals) sigaddset(&set, s);
    for (;;) {
        siginfo_t info;
        // The one-second time-out (EAGAIN) gives the thread regular turns to refresh the module
        // snapshot.
        const timespec poll{1, 0};
        const int signal = ::sigtimedwait(&set, &info, &poll);
        const bool installed = g_installedPid.load() == ::getpid() && g_callback.load() != nullptr;
        // Between signals: a crash must find the images loaded since the last look.
        if (signal <= 0) {
            if (installed && errno == EAGAIN && !g_handling.load()) RefreshModuleSnapshotIfStale();
            continue;
        }
        // The first SIGINT after installation goes to the callback, a second takes the default
        // action. Without an installed handler the test stops early, so the delivery is not used
        // up.
        if (!installed || g_asyncDelivered[signal].exchange(true)) TakeDefaultAction(signal);
        else HandleSignalEvent(signal, &info, nullptr, true);
    }
}

bool StartDetached(void* (*entry)(void*), void* argument) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    bool ok = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
              ::pthread_attr_setstacksize(&attributes, kHandlerStackBytes) == 0;
    pthread_t thread;
    ok = ok && ::pthread_create(&thread, &attributes, entry, argument) == 0;
    ::pthread_attr_destroy(&attributes);
    return ok;
}

// One thread per process: a forked child has another pid and starts its own. A failed start leaves
// g_asyncPid as it was, so a later call tries again. The wait for the thread is bounded at 2000
// sleeps of 1 ms, about two seconds.
void EnsureAsyncThread() {
    const pid_t pid = ::getpid();
    if (g_asyncPid.load() == pid) return;
    g_asyncThread.store(0);
    if (!StartDetached(AsyncSignalThread, nullptr)) return;
    g_asyncPid.store(pid);
    // Named and waiting before anything can need it.
    for (int i = 0; i < 2000 && g_asyncThread.load() == 0; ++i) SleepMs(1);
}

void BlockAsyncSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kAsyncSignals) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Before main: every later thread inherits the mask, and the async thread
// gives the signals their default action until a handler is installed.
struct LoadTimeSetup {
    LoadTimeSetup() {
        // Blocking comes first because the async thread must inherit the mask: sigtimedwait needs
        // its signals blocked, or they could be delivered elsewhere.
        BlockAsyncSignals();
        EnsureAsyncThread();
    }
} g_loadTimeSetup;

// SA_ONSTACK lets the handler run after a stack overflow, when the ordinary stack has no room.
// SA_NODEFER lets a second fault inside the handler reach it again.
void InstallSignalActions() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = HandleSignal;
    sigemptyset(&action.sa_mask);
    // The fault signals stay installed: they stand for the exception port.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    for (int s : kFaultSignals) ::sigaction(s, &action, nullptr);
    // With SA_RESETHAND the kernel restores the default action at the first delivery, so the same
    // signal again does not come back to this handler.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESETHAND | SA_ONSTACK;
    for (int s : kResetSignals) ::sigaction(s, &action, nullptr);
}

// std::terminate, uncaught exceptions among its callers.
void HandleTerminate() {
    if (!EnterCrashHandling()) return;
    ThreadSuspension suspension;
    ThreadId exempt[3];
    ExemptHandlerThreads(exempt, 0);
    suspension.SuspendOtherThreads(exempt, 3);
    char kind[1024] = "UNKNOWN";
    char description[1024] = "UNKNOWN";
    // Without a current exception, as when std::terminate is called directly, both texts stay
    // "UNKNOWN".
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        DemangleType(type->name(), kind, sizeof kind);
        // Rethrowing is how the exception object is reached; a type not derived from
        // std::exception keeps the description "UNKNOWN".
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
            FixedText<1024> what;
            what.Append(e.what());
            std::memcpy(description, what.c_str(), what.size() + 1);
        } catch (...) {
        }
    }
    CrashInfo crash;
    crash.kind = kind;
    crash.description = description;
    crash.thread = CurrentThreadId();
    const CrashCallback callback = g_callback.load();
    // A result of 0 exits here. Otherwise the handler returns and the C++ runtime aborts; the flag
    // must be free by then, or HandleSignalEvent would ignore that SIGABRT.
    if (callback != nullptr && callback(&crash) == 0) ::_Exit(1);
    suspension.ResumeAll();
    LeaveCrashHandling();
}

std::mutex g_installMutex;

// Every thread the core starts from now on gets an alternate signal stack
// of its own, so that its stack overflow reaches the fault handler.
const Thread::ThreadStartHook kAlternateStackHook{&GiveAlternateSignalStack, &TakeBackAlternateSignalStack};

void InstallThreadStartHook() {
    Thread::SetThreadStartHook(&kAlternateStackHook);
}

// Visits every thread once (held and let go at once), so that each that
// has no alternate signal stack gets one.
void GiveThreadsAlternateStacks() {
    SetGiveAlternateStacks(true);
    ThreadSuspension visit;
    ThreadId exempt[3];
    ExemptHandlerThreads(exempt, 0);
    visit.SuspendOtherThreads(exempt, 3);
}

}  // namespace

// A null callback changes nothing. A later call in the same process replaces the callback and
// refreshes what may have changed since; in a forked child the whole installation runs again, as
// the threads did not survive the fork.
void InstallCrashHandler(CrashCallback callback) {
    if (callback == nullptr) return;
    std::lock_guard<std::mutex> lock(g_installMutex);
    const pid_t pid = ::getpid();
    if (g_installedPid.load() == pid) {
        g_callback.store(callback);
        RefreshModuleSnapshotIfStale();
        GiveThreadsAlternateStacks();  // threads that the core did not start
        return;
    }
    if (IsDebuggerAttached() || IsFaultHandlerDisabledByUser()) return;
    g_callback.store(callback);
    // Loading and lookups happen now, while locks can be waited for; during a crash a held thread
    // may own them.
    InstallThreadHoldSignal();
    LoadUnwinder();
    LoadMainModuleDetails();
    RefreshModuleSnapshotIfStale();
    g_abortAddress.store(FindFunction("abort"));
    EnsureAlternateSignalStack();
    InstallThreadStartHook();
    if (g_reserve.load() == nullptr) {
        void* reserve = ::mmap(nullptr, kReserveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (reserve != MAP_FAILED) g_reserve.store(reserve);
    }

    // A forked child inherits the parent's saved actions (ours by now).
    if (!g_previousSaved) {
        for (int s : kFaultSignals) ::sigaction(s, nullptr, &g_previous[s]);
        g_previousSaved = true;
    }
    // A forked child drops the inherited pipe: its own servers would otherwise share it with the
    // parent's, and each could read pointers meant for the other process.
    if (g_faultPipe[0] >= 0) {
        ::close(g_faultPipe[0]);
        ::close(g_faultPipe[1]);
        g_faultPipe[0] = g_faultPipe[1] = -1;
    }
    // The wait below tests these ids, so values inherited from a parent must go first.
    g_exceptionThread.store(0);
    g_fatalThread.store(0);
    if (::pipe2(g_faultPipe, O_CLOEXEC) == 0 && StartDetached(FaultServer, nullptr)) {
        // Both servers must be known before a fault needs them exempted.
        for (int i = 0; i < 2000 && (g_exceptionThread.load() == 0 || g_fatalThread.load() == 0); ++i) SleepMs(1);
        // If either server is missing after about two seconds, the pid is not stored and faults
        // are handled on the faulting thread.
        if (g_exceptionThread.load() != 0 && g_fatalThread.load() != 0) g_serversPid.store(pid);
    }
    InstallSignalActions();
    // A forked child may have inherited marks for signals that the parent already took.
    for (int s : kAsyncSignals) g_asyncDelivered[s].store(false);
    EnsureAsyncThread();
    std::set_terminate(HandleTerminate);

    GiveThreadsAlternateStacks();
    // Stored last: until then the async thread gives its signals the default action and does not
    // call into a half-finished installation.
    g_installedPid.store(pid);
}

// The main loop has to call this on each turn, or an idle main thread with an unchanging stack
// looks hung. Relaxed order is enough for a bare counter.
void NoteMainLoopTurn() {
    g_mainLoopTurns.fetch_add(1, std::memory_order_relaxed);
}

bool IsCrashHandlerInstalled() {
    return g_installedPid.load() == ::getpid();
}

ThreadId GetExceptionHandlerThread() {
    return IsCrashHandlerInstalled() ? g_exceptionThread.load() : 0;
}

// Compares the start of the function around each return address, so a thread matches wherever in
// the function it stands. The first match in list order wins; 0 means an unknown address or no
// match.
ThreadId FindThreadInFunction(uint64_t functionAddress) {
    if (functionAddress == 0) return 0;
    ThreadId threads[kMaxHeldThreads];
    const int count = ListThreads(threads, kMaxHeldThreads);
    StackFrame frames[kSampleFrames];
    for (int i = 0; i < count; ++i) {
        const int n = CaptureStack(threads[i], 0, frames, kSampleFrames);
        for (int f = 0; f < n; ++f) {
            SymbolInfo symbol;
            if (LookupReturnAddress(frames[f].returnAddress, &symbol) && symbol.symbolAddress == functionAddress)
                return threads[i];
        }
    }
    return 0;
}

// Takes the last part of the executable's path, so /usr/bin/kill gives "kill". When the link
// cannot be read, as for another user's process, it falls back to the kernel's short name; if that
// fails too, the result is empty.
void GetProcessName(pid_t pid, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    FixedText<64> path;
    path.Append("/proc/").AppendUnsigned(static_cast<uint64_t>(pid)).Append("/exe");
    char target[1024];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    FixedText<128> name;
    if (n > 0) {
        // readlink does not terminate its result, hence the byte kept free in the buffer.
        target[n] = '\0';
        const char* slash = std::strrchr(target, '/');
        name.Append(slash != nullptr ? slash + 1 : target);
    } else {
        path.Clear();
        path.Append("/proc/").AppendUnsigned(static_cast<uint64_t>(pid)).Append("/comm");
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char comm[64];
            const ssize_t got = ::read(fd, comm, sizeof comm - 1);
            ::close(fd);
            for (ssize_t i = 0; i < got && comm[i] != '\n'; ++i) name.AppendChar(comm[i]);
        }
    }
    // Cuts the name to leave room for the terminator: with `size` 8, a 12-character name keeps its
    // first 7.
    const size_t length = name.size() < size - 1 ? name.size() : size - 1;
    std::memcpy(out, name.c_str(), length);
    out[length] = '\0';
}

}  // namespace Debug
}  // namespace Valdrex
