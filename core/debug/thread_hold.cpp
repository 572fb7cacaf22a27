#include "core/debug/thread_hold.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#if defined(__SANITIZE_ADDRESS__)
#define HCY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HCY_ASAN 1
#endif
#endif
#if HCY_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace Valdrex {
namespace Debug {
namespace {

enum SlotState : int {
    SLOT_FREE = 0,
    SLOT_REQUESTED,  // signal sent, the thread has not answered
    SLOT_COPYING,    // the thread is in the handler, copying its context
    SLOT_HELD,       // context copied, the thread waits
    SLOT_RELEASED,   // the thread may go on
    SLOT_ABANDONED,  // the requester gave up waiting
    SLOT_REGISTERED, // a context recorded for a thread stopped elsewhere
};

struct Slot {
    std::atomic<int> state{SLOT_FREE};
    std::atomic<ThreadId> tid{0};
    HeldThreadWork work = nullptr;  // set before tid, read by the handler
    void* workArgument = nullptr;
    ThreadRegisters registers;
};

Slot g_slots[kMaxHeldThreads];
std::atomic<bool> g_installed{false};
std::atomic<bool> g_giveAlternateStacks{false};
constexpr size_t kAlternateStackBytes = 256 * 1024;

int* FutexWord(std::atomic<int>* word) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex word layout");
    return reinterpret_cast<int*>(word);
}

void FutexWait(std::atomic<int>* word, int expected, const timespec* timeout) {
    ::syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void FutexWake(std::atomic<int>* word) {
    ::syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr, nullptr, 0);
}

int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The kernel writes the signal frame below the interrupted code's stack
// pointer, over bytes that AddressSanitizer may still mark as a scope
// left, or, in a thread just started on a reused stack, as the frames of
// the thread before (the signal can come before the sanitizer has marked
// the new stack as free). The frame is read byte by byte, past the
// sanitizer's checks; the volatile access keeps the loop from becoming a
// memcpy call, which the sanitizer checks too.
#if HCY_ASAN
__attribute__((no_sanitize_address))
#endif
void CopySignalFrame(void* to, const void* from, size_t size) {
    const volatile unsigned char* in = static_cast<const volatile unsigned char*>(from);
    unsigned char* out = static_cast<unsigned char*>(to);
    for (size_t i = 0; i < size; ++i) out[i] = in[i];
}

void CopyContext(const ucontext_t* from, ThreadRegisters* to) {
    CopySignalFrame(&to->context, from, sizeof(ucontext_t));
    to->hasFpState = to->context.uc_mcontext.fpregs != nullptr;
    if (to->hasFpState) CopySignalFrame(&to->fpState, to->context.uc_mcontext.fpregs, sizeof(_libc_fpstate));
    to->context.uc_mcontext.fpregs = nullptr;
}

void HoldThreadInHandler(void* rawContext) {
    const int savedErrno = errno;
    const ThreadId self = CurrentThreadId();
    for (Slot& slot : g_slots) {
        if (slot.tid.load(std::memory_order_acquire) != self) continue;
        int expected = SLOT_REQUESTED;
        if (!slot.state.compare_exchange_strong(expected, SLOT_COPYING, std::memory_order_acq_rel)) continue;
        // The work reads the copy, never the signal frame (see CopySignalFrame).
        CopyContext(static_cast<const ucontext_t*>(rawContext), &slot.registers);
        if (slot.work != nullptr) slot.work(&slot.registers.context, slot.workArgument);
        if (g_giveAlternateStacks.load(std::memory_order_relaxed)) EnsureAlternateSignalStack();
        slot.state.store(SLOT_HELD, std::memory_order_release);
        FutexWake(&slot.state);
        while (slot.state.load(std::memory_order_acquire) == SLOT_HELD) FutexWait(&slot.state, SLOT_HELD, nullptr);
        break;
    }
    errno = savedErrno;
}

// A thread that has just started on a reused stack can take the signal
// before AddressSanitizer has cleared the marks that the stack's last
// thread left there, and the handler's frames would trip over them: the
// stack the handler goes on to use, unused below its frame, is cleared
// first. Nothing of this is in a build without the sanitizer.
#if HCY_ASAN
constexpr size_t kHandlerStackBytes = 32 * 1024;
__attribute__((no_sanitize_address))
#endif
void HoldHandler(int, siginfo_t*, void* rawContext) {
#if HCY_ASAN
    char* frame = static_cast<char*>(__builtin_frame_address(0));
    __asan_unpoison_memory_region(frame - kHandlerStackBytes, kHandlerStackBytes);
#endif
    HoldThreadInHandler(rawContext);
}

int ClaimSlot(ThreadId tid, int state, HeldThreadWork work = nullptr, void* workArgument = nullptr) {
    for (int i = 0; i < kMaxHeldThreads; ++i) {
        int expected = SLOT_FREE;
        if (g_slots[i].state.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) {
            g_slots[i].work = work;
            g_slots[i].workArgument = workArgument;
            g_slots[i].tid.store(tid, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void FreeSlot(Slot& slot) {
    slot.tid.store(0, std::memory_order_release);
    slot.state.store(SLOT_FREE, std::memory_order_release);
}

struct Unwinding {
    uint64_t* out;
    int capacity;
    int count;
    int skip;
    uint64_t outermost;  // the canonical frame address of the last frame
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* argument) {
    Unwinding* u = static_cast<Unwinding*>(argument);
    const uint64_t ip = _Unwind_GetIP(context);
    if (ip == 0) return _URC_END_OF_STACK;
    if (u->skip > 0) {
        --u->skip;
        return _URC_NO_REASON;
    }
    if (u->count >= u->capacity) return _URC_END_OF_STACK;
    u->out[u->count++] = ip;
    u->outermost = _Unwind_GetCFA(context);
    return _URC_NO_REASON;
}

// The return addresses of the interrupted code: the unwinder passes the
// handler and the signal trampoline first, then reaches the interrupted
// instruction itself.
void RecordFrames(HeldThread* record) {
    uint64_t all[kMaxHeldFrames + 8];
    Unwinding u{all, kMaxHeldFrames + 8, 0, 0, 0};
    _Unwind_Backtrace(CollectFrame, &u);
    int from = -1;
    for (int i = 0; i < u.count && from < 0; ++i)
        if (all[i] == record->instructionPointer) from = i;
    record->frameCount = 0;
    record->stackExtent = u.outermost > record->stackPointer ? u.outermost - record->stackPointer : 0;
    if (from < 0) {
        record->frames[record->frameCount++] = record->instructionPointer;
        return;
    }
    for (int i = from; i < u.count && record->frameCount < kMaxHeldFrames; ++i)
        record->frames[record->frameCount++] = all[i];
}

struct LinuxDirent64 {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// The whole hold of HoldOtherThreads.
HeldThread g_heldRecords[kMaxHeldThreads];
int g_heldSlots[kMaxHeldThreads];
int g_heldCount = 0;
std::atomic<bool> g_holding{false};

void RecordHeldThread(const ucontext_t* context, void* argument) {
    HeldThread* record = static_cast<HeldThread*>(argument);
    record->tid = CurrentThreadId();
    record->instructionPointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
    record->stackPointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
    record->framePointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
    RecordFrames(record);
}

}  // namespace

ThreadId CurrentThreadId() {
    return static_cast<ThreadId>(::syscall(SYS_gettid));
}

int ThreadHoldSignal() {
    return SIGRTMIN + 6;
}

bool InstallThreadHoldSignal() {
    if (g_installed.load(std::memory_order_acquire)) return true;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = HoldHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    // Nothing but a synchronous fault interrupts a held thread.
    sigfillset(&action.sa_mask);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigdelset(&action.sa_mask, fault);
    if (::sigaction(ThreadHoldSignal(), &action, nullptr) != 0) return false;
    g_installed.store(true, std::memory_order_release);
    return true;
}

int HoldThread(ThreadId tid, uint32_t timeoutMs, HeldThreadWork work, void* argument) {
    if (tid <= 0 || tid == CurrentThreadId() || !g_installed.load(std::memory_order_acquire)) return -1;
    const int index = ClaimSlot(tid, SLOT_REQUESTED, work, argument);
    if (index < 0) return -1;
    Slot& slot = g_slots[index];
    const int savedErrno = errno;
    if (::syscall(SYS_tgkill, ::getpid(), tid, ThreadHoldSignal()) != 0) {
        errno = savedErrno;
        FreeSlot(slot);
        return -1;
    }
    errno = savedErrno;
    const int64_t deadline = MonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    for (;;) {
        int state = slot.state.load(std::memory_order_acquire);
        if (state == SLOT_HELD) return index;
        const int64_t left = deadline - MonotonicNs();
        if (left <= 0 && state == SLOT_REQUESTED) {
            if (slot.state.compare_exchange_strong(state, SLOT_ABANDONED, std::memory_order_acq_rel)) {
                // A late handler finds the slot abandoned and returns at once.
                FreeSlot(slot);
                return -1;
            }
            continue;  // the thread arrived meanwhile
        }
        timespec wait{0, left > 0 ? (left < 1000000 ? left : 1000000) : 100000};
        FutexWait(&slot.state, state, &wait);
    }
}

void ReleaseThread(int index) {
    if (index < 0 || index >= kMaxHeldThreads) return;
    Slot& slot = g_slots[index];
    const int state = slot.state.load(std::memory_order_acquire);
    if (state == SLOT_HELD) {
        slot.tid.store(0, std::memory_order_release);
        slot.state.store(SLOT_RELEASED, std::memory_order_release);
        FutexWake(&slot.state);
        // The handler reads nothing of the slot once it sees it released, so
        // the slot may be claimed again at once.
        slot.state.store(SLOT_FREE, std::memory_order_release);
        FutexWake(&slot.state);
    } else if (state == SLOT_REGISTERED) {
        FreeSlot(slot);
    }
}

int RegisterStoppedThread(ThreadId tid, const ucontext_t* context) {
    if (tid <= 0 || context == nullptr) return -1;
    const int index = ClaimSlot(0, SLOT_COPYING);
    if (index < 0) return -1;
    CopyContext(context, &g_slots[index].registers);
    g_slots[index].tid.store(tid, std::memory_order_release);
    g_slots[index].state.store(SLOT_REGISTERED, std::memory_order_release);
    return index;
}

bool GetHeldThreadRegisters(ThreadId tid, ThreadRegisters* out) {
    if (tid <= 0 || out == nullptr) return false;
    for (Slot& slot : g_slots) {
        const int state = slot.state.load(std::memory_order_acquire);
        if ((state == SLOT_HELD || state == SLOT_REGISTERED) && slot.tid.load(std::memory_order_acquire) == tid) {
            std::memcpy(out, &slot.registers, sizeof *out);
            return true;
        }
    }
    return false;
}

bool GetThreadRegisters(ThreadId tid, ThreadRegisters* out) {
    if (tid <= 0 || out == nullptr || tid == CurrentThreadId()) return false;
    if (GetHeldThreadRegisters(tid, out)) return true;
    const int index = HoldThread(tid, 50);
    if (index < 0) return false;
    std::memcpy(out, &g_slots[index].registers, sizeof *out);
    ReleaseThread(index);
    return true;
}

void SetGiveAlternateStacks(bool on) {
    g_giveAlternateStacks.store(on, std::memory_order_relaxed);
}

void EnsureAlternateSignalStack() {
    stack_t current;
    if (::sigaltstack(nullptr, &current) != 0) return;
    if ((current.ss_flags & SS_DISABLE) == 0) return;
    void* memory = ::mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackBytes;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) ::munmap(memory, kAlternateStackBytes);
}

int ListProcessThreads(pid_t* out, int capacity) {
    if (out == nullptr || capacity <= 0) return 0;
    const int savedErrno = errno;
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        errno = savedErrno;
        return 0;
    }
    int count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const LinuxDirent64* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
            at += entry->length;
            long tid = 0;
            const char* c = entry->name;
            if (*c < '0' || *c > '9') continue;
            for (; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
            if (*c == '\0' && tid > 0 && count < capacity) out[count++] = static_cast<pid_t>(tid);
        }
    }
    ::close(fd);
    errno = savedErrno;
    return count;
}

int HoldOtherThreads(uint32_t timeoutMs) {
    if (g_holding.exchange(true, std::memory_order_acq_rel)) return 0;
    g_heldCount = 0;
    if (!InstallThreadHoldSignal()) {
        g_holding.store(false, std::memory_order_release);
        return 0;
    }
    pid_t threads[kMaxHeldThreads + 1];
    const int count = ListProcessThreads(threads, kMaxHeldThreads + 1);
    const pid_t self = CurrentThreadId();
    for (int i = 0; i < count && g_heldCount < kMaxHeldThreads; ++i) {
        if (threads[i] == self) continue;
        HeldThread* record = &g_heldRecords[g_heldCount];
        const int slot = HoldThread(threads[i], timeoutMs, RecordHeldThread, record);
        if (slot >= 0) g_heldSlots[g_heldCount++] = slot;
    }
    return g_heldCount;
}

const HeldThread* HeldThreadAt(int index) {
    if (index < 0 || index >= g_heldCount) return nullptr;
    return &g_heldRecords[index];
}

void ReleaseHeldThreads() {
    if (!g_holding.load(std::memory_order_acquire)) return;
    for (int i = 0; i < g_heldCount; ++i) ReleaseThread(g_heldSlots[i]);
    g_heldCount = 0;
    g_holding.store(false, std::memory_order_release);
}

__attribute__((noinline)) int UnwindOwnStack(uint64_t* out, int capacity, int skip, uint64_t* outermostFrame) {
    if (out == nullptr || capacity <= 0) return 0;
    Unwinding u{out, capacity, 0, skip + 1, 0};  // and this call
    _Unwind_Backtrace(CollectFrame, &u);
    if (outermostFrame != nullptr) *outermostFrame = u.outermost;
    return u.count;
}

}  // namespace Debug
}  // namespace Valdrex

namespace Valdrex {
namespace Debug {
namespace {
struct GivenStack {
    void* memory;
    stack_t previous;
};
}  // namespace

void* GiveAlternateSignalStack() {
    stack_t current;
    if (::sigaltstack(nullptr, &current) != 0) return nullptr;
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kAlternateStackBytes) return nullptr;
    void* memory = ::mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, kAlternateStackBytes);
        return nullptr;
    }
    return new GivenStack{memory, current};
}

void TakeBackAlternateSignalStack(void* token) {
    GivenStack* given = static_cast<GivenStack*>(token);
    if (given == nullptr) return;
    stack_t current;
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == given->memory) {
        stack_t previous = given->previous;
        if ((previous.ss_flags & SS_DISABLE) != 0) {
            previous = stack_t{};
            previous.ss_flags = SS_DISABLE;
        } else {
            previous.ss_flags = 0;
        }
        ::sigaltstack(&previous, nullptr);
    }
    ::munmap(given->memory, kAlternateStackBytes);
    delete given;
}

}  // namespace Debug
}  // namespace Valdrex
