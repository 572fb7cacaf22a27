#include "core/debug/thread_hold.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace Valdrex {
namespace Debug {
namespace {

enum SlotState : int { SLOT_FREE = 0, SLOT_REQUESTED, SLOT_COPYING, SLOT_HELD, SLOT_RELEASED, SLOT_ABANDONED };

struct Slot {
    std::atomic<int> state{SLOT_FREE};
    std::atomic<pid_t> tid{0};
    HeldThread record;
};

Slot g_slots[kMaxHeldThreads];
int g_held[kMaxHeldThreads];  // slot indexes of the current hold
int g_heldCount = 0;
std::atomic<bool> g_holding{false};
std::atomic<bool> g_installed{false};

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

void HoldHandler(int, siginfo_t*, void* rawContext) {
    const int savedErrno = errno;
    const pid_t self = CurrentThreadTid();
    for (Slot& slot : g_slots) {
        if (slot.tid.load(std::memory_order_acquire) != self) continue;
        int expected = SLOT_ABANDONED;
        if (slot.state.compare_exchange_strong(expected, SLOT_FREE, std::memory_order_acq_rel)) {
            slot.tid.store(0, std::memory_order_release);
            continue;  // the holder gave up on this one
        }
        expected = SLOT_REQUESTED;
        if (!slot.state.compare_exchange_strong(expected, SLOT_COPYING, std::memory_order_acq_rel)) continue;
        const ucontext_t* context = static_cast<const ucontext_t*>(rawContext);
        HeldThread& record = slot.record;
        record.tid = self;
        record.instructionPointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
        record.stackPointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
        record.framePointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
        RecordFrames(&record);
        slot.state.store(SLOT_HELD, std::memory_order_release);
        FutexWake(&slot.state);
        while (slot.state.load(std::memory_order_acquire) == SLOT_HELD) FutexWait(&slot.state, SLOT_HELD, nullptr);
        slot.tid.store(0, std::memory_order_release);
        slot.state.store(SLOT_FREE, std::memory_order_release);
        FutexWake(&slot.state);
        break;
    }
    errno = savedErrno;
}

bool InstallHandler() {
    if (g_installed.load(std::memory_order_acquire)) return true;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = HoldHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigdelset(&action.sa_mask, fault);
    if (::sigaction(CoreThreadHoldSignal(), &action, nullptr) != 0) return false;
    g_installed.store(true, std::memory_order_release);
    return true;
}

int ClaimSlot(pid_t tid) {
    for (int i = 0; i < kMaxHeldThreads; ++i) {
        int expected = SLOT_FREE;
        if (g_slots[i].state.compare_exchange_strong(expected, SLOT_REQUESTED, std::memory_order_acq_rel)) {
            g_slots[i].tid.store(tid, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

// Sends the signal and waits for the thread to stop; false when it did not.
bool Hold(int index, pid_t tid, uint32_t timeoutMs) {
    Slot& slot = g_slots[index];
    if (::syscall(SYS_tgkill, ::getpid(), tid, CoreThreadHoldSignal()) != 0) {
        slot.tid.store(0, std::memory_order_release);
        slot.state.store(SLOT_FREE, std::memory_order_release);
        return false;
    }
    const int64_t deadline = MonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    for (;;) {
        int state = slot.state.load(std::memory_order_acquire);
        if (state == SLOT_HELD) return true;
        const int64_t left = deadline - MonotonicNs();
        if (left <= 0 && state == SLOT_REQUESTED) {
            // A late handler finds the slot abandoned and frees it.
            if (slot.state.compare_exchange_strong(state, SLOT_ABANDONED, std::memory_order_acq_rel)) return false;
            continue;
        }
        timespec wait{0, left > 0 ? (left < 1000000 ? left : 1000000) : 100000};
        FutexWait(&slot.state, state, &wait);
    }
}

struct LinuxDirent64 {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

}  // namespace

int CoreThreadHoldSignal() {
    return SIGRTMIN + 7;
}

pid_t CurrentThreadTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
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
    if (!InstallHandler()) return 0;
    pid_t threads[kMaxHeldThreads + 1];
    const int count = ListProcessThreads(threads, kMaxHeldThreads + 1);
    const pid_t self = CurrentThreadTid();
    for (int i = 0; i < count && g_heldCount < kMaxHeldThreads; ++i) {
        if (threads[i] == self) continue;
        const int index = ClaimSlot(threads[i]);
        if (index < 0) break;
        if (Hold(index, threads[i], timeoutMs)) g_held[g_heldCount++] = index;
    }
    return g_heldCount;
}

const HeldThread* HeldThreadAt(int index) {
    if (index < 0 || index >= g_heldCount) return nullptr;
    return &g_slots[g_held[index]].record;
}

void ReleaseHeldThreads() {
    if (!g_holding.load(std::memory_order_acquire)) return;
    for (int i = 0; i < g_heldCount; ++i) {
        Slot& slot = g_slots[g_held[i]];
        slot.state.store(SLOT_RELEASED, std::memory_order_release);
        FutexWake(&slot.state);
    }
    // Each thread frees its slot on the way out of the handler.
    for (int i = 0; i < g_heldCount; ++i) {
        Slot& slot = g_slots[g_held[i]];
        const int64_t deadline = MonotonicNs() + 100 * 1000000LL;
        for (int state; (state = slot.state.load(std::memory_order_acquire)) != SLOT_FREE && MonotonicNs() < deadline;) {
            timespec wait{0, 1000000};
            FutexWait(&slot.state, state, &wait);
        }
    }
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
