#include "diagnostics/stack/stack_capture.h"

#include <dlfcn.h>
#include <ucontext.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "diagnostics/stack/modules.h"
#include "diagnostics/stack/safe_memory.h"

namespace Valdrex {
namespace Debug {
namespace {

constexpr int kMaxWalkSteps = 4096;
constexpr uint32_t kBriefHoldMs = 50;  // how long a thread that is not held may take to answer

// mov $15, %rax (rt_sigreturn); syscall: the body of the C library's
// signal return trampoline, whose address the kernel pushes as the signal
// handler's return address.
const unsigned char kSigreturnCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};

bool IsSignalTrampoline(uint64_t address) {
    unsigned char code[sizeof kSigreturnCode];
    return ReadMemory(address, code, sizeof code) && std::memcmp(code, kSigreturnCode, sizeof code) == 0;
}

struct WalkState {
    uint64_t pc;
    uint64_t fp;
    uint64_t sp;
};

// One step of the frame-pointer chain from the frame at `state.fp`.
bool StepFrame(WalkState* state) {
    uint64_t words[2];  // saved frame pointer, return address
    if (!ReadMemory(state->fp, words, sizeof words)) return false;
    if (IsSignalTrampoline(words[1])) {
        // The handler's frame sits right below the kernel's signal frame: its
        // return address slot is the frame's first word, the ucontext follows.
        const uint64_t context = state->fp + 16;
        const uint64_t gregs = context + offsetof(ucontext_t, uc_mcontext) + offsetof(mcontext_t, gregs);
        uint64_t pc = 0, fp = 0, sp = 0;
        if (!ReadWord(gregs + REG_RIP * sizeof(greg_t), &pc) || !ReadWord(gregs + REG_RBP * sizeof(greg_t), &fp) ||
            !ReadWord(gregs + REG_RSP * sizeof(greg_t), &sp))
            return false;
        state->pc = pc;
        state->fp = fp;
        state->sp = sp;
        return pc != 0;
    }
    const uint64_t saved = words[0];
    if ((saved & 7) != 0 || saved <= state->fp) return false;
    state->pc = words[1];
    state->sp = state->fp + 16;
    state->fp = saved;
    return state->pc != 0;
}

// The skip counts of the self walks count frames of this file's functions;
// an optimised sibling call would drop one of them from the chain.
inline void NoTailCall() { asm volatile("" ::: "memory"); }

int WalkFramePointers(WalkState state, bool firstIsPc, int skip, StackFrame* frames, int capacity) {
    FrameStore store(frames, capacity);
    uint32_t depth = 0;
    if (firstIsPc) {
        if (skip > 0) --skip;
        else store.Add(StackFrame{state.pc, state.fp, state.sp, depth++});
    }
    for (int step = 0; step < kMaxWalkSteps && StepFrame(&state); ++step) {
        if (skip > 0) {
            --skip;
            continue;
        }
        store.Add(StackFrame{state.pc, state.fp, state.sp, depth++});
    }
    return store.Count();
}

// The unwinder, loaded privately: its library also defines the C++ runtime's
// _Unwind_* entry points, which must keep resolving to the compiler's own.
// Its stepper finds an address's unwind table through dl_iterate_phdr,
// under the loader's lock, unless the table was registered with it: so the
// module snapshot registers every image's table, and a walk stops at an
// address outside them.
struct Unwinder {
    int (*getcontext)(unw_context_t*) = nullptr;  // unw_getcontext is a macro
    decltype(&unw_init_local) initLocal = nullptr;
    decltype(&unw_init_local2) initLocal2 = nullptr;
    decltype(&unw_step) step = nullptr;
    decltype(&unw_get_reg) getReg = nullptr;
    void (*registerTable)(unw_dyn_info_t*) = nullptr;
    void (*cancelTable)(unw_dyn_info_t*) = nullptr;
};
Unwinder g_unwinder;
std::atomic<int> g_unwinderState{0};  // 0 not tried, 1 loaded, -1 unavailable

const Unwinder* GetUnwinder() {
    return g_unwinderState.load(std::memory_order_acquire) == 1 ? &g_unwinder : nullptr;
}

int WalkUnwinder(unw_cursor_t* cursor, const Unwinder& u, int skip, StackFrame* frames, int capacity) {
    FrameStore store(frames, capacity);
    uint32_t depth = 0;
    for (int step = 0; step < kMaxWalkSteps; ++step) {
        unw_word_t ip = 0, sp = 0, fp = 0;
        u.getReg(cursor, UNW_REG_IP, &ip);
        u.getReg(cursor, UNW_REG_SP, &sp);
        u.getReg(cursor, UNW_X86_64_RBP, &fp);
        if (ip == 0) break;
        if (skip > 0) --skip;
        else store.Add(StackFrame{ip, fp, sp, depth++});
        // A return address is looked up one byte back.
        if (!HasUnwindTable(ip) || !HasUnwindTable(ip - 1) || u.step(cursor) <= 0) break;
    }
    return store.Count();
}

int ZeroFrame(StackFrame* frames) {
    frames[0] = StackFrame{};
    return 1;
}

WalkState StateOf(const ucontext_t* context) {
    const greg_t* g = context->uc_mcontext.gregs;
    return WalkState{static_cast<uint64_t>(g[REG_RIP]), static_cast<uint64_t>(g[REG_RBP]),
                     static_cast<uint64_t>(g[REG_RSP])};
}

int UnwindContext(const ucontext_t* context, int skip, StackFrame* frames, int capacity) {
    const Unwinder* u = GetUnwinder();
    if (u == nullptr) return 0;
    // The unwinder keeps a pointer to the context and may write to it.
    ucontext_t copy;
    std::memcpy(&copy, context, sizeof copy);
    unw_cursor_t cursor;
    if (u->initLocal2(&cursor, reinterpret_cast<unw_context_t*>(&copy), UNW_INIT_SIGNAL_FRAME) != 0) return 0;
    return WalkUnwinder(&cursor, *u, skip, frames, capacity);
}

__attribute__((noinline)) int UnwindSelf(int skip, StackFrame* frames, int capacity) {
    const Unwinder* u = GetUnwinder();
    if (u == nullptr) return 0;
    unw_context_t context;
    if (u->getcontext(&context) != 0) return 0;
    unw_cursor_t cursor;
    if (u->initLocal(&cursor, &context) != 0) return 0;
    // Frame 0 is this function, frame 1 CaptureStack's.
    return WalkUnwinder(&cursor, *u, skip + 2, frames, capacity);
}

__attribute__((noinline)) int WalkSelf(int skip, StackFrame* frames, int capacity) {
    // The chain starts at this function's frame: its return address leads
    // into CaptureStack, the next one into CaptureStack's caller.
    const uint64_t fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    const int n = WalkFramePointers(WalkState{0, fp, fp}, false, skip + 1, frames, capacity);
    NoTailCall();
    return n;
}

// Both walks from `context`, keeping the deeper one; `scratch` holds
// kScratchFrames frames for the unwinder's.
constexpr int kScratchFrames = 256;

int WalkContext(const ucontext_t* context, int skip, StackFrame* frames, int capacity, StackFrame* scratch) {
    const int byPointers = WalkFramePointers(StateOf(context), true, skip, frames, capacity);
    if (byPointers >= capacity || GetUnwinder() == nullptr) return byPointers;
    const int byUnwinder = UnwindContext(context, skip, scratch, capacity < kScratchFrames ? capacity : kScratchFrames);
    if (byUnwinder <= byPointers) return byPointers;
    std::memcpy(frames, scratch, sizeof(StackFrame) * static_cast<size_t>(byUnwinder));
    return byUnwinder;
}

enum class Walk { Both, FramePointers, Unwinder };

// A walk that the held thread makes of its own stack, into the caller's
// memory. The scratch array lives here too, not on the held thread's
// signal stack, which may be small.
struct WalkRequest {
    Walk walk;
    int skip;
    StackFrame* frames;
    int capacity;
    int count;
    StackFrame scratch[kScratchFrames];
};

int WalkFromContext(const ucontext_t* context, Walk walk, int skip, StackFrame* frames, int capacity,
                    StackFrame* scratch) {
    switch (walk) {
        case Walk::FramePointers: return WalkFramePointers(StateOf(context), true, skip, frames, capacity);
        case Walk::Unwinder: return UnwindContext(context, skip, frames, capacity);
        case Walk::Both: break;
    }
    return WalkContext(context, skip, frames, capacity, scratch);
}

void WalkInHeldThread(const ucontext_t* context, void* argument) {
    WalkRequest* request = static_cast<WalkRequest*>(argument);
    request->count =
        WalkFromContext(context, request->walk, request->skip, request->frames, request->capacity, request->scratch);
}

// The registers of a thread that runs only point into its stack while it
// stands still: once it goes on, it pops and overwrites the frames they
// lead to. So a thread is walked while it is held, by itself in the hold
// handler (the walker then waits for no lock the held thread may own), or,
// when it is held already, by the caller from the held registers.
int WalkOtherThread(ThreadId thread, Walk walk, int skip, StackFrame* frames, int capacity) {
    WalkRequest request{walk, skip, frames, capacity, 0, {}};
    ThreadRegisters registers;
    if (GetHeldThreadRegisters(thread, &registers))
        return WalkFromContext(&registers.context, walk, skip, frames, capacity, request.scratch);
    const int slot = HoldThread(thread, kBriefHoldMs, WalkInHeldThread, &request);
    if (slot < 0) return ZeroFrame(frames);
    ReleaseThread(slot);
    return request.count;
}

}  // namespace

FrameStore::FrameStore(StackFrame* frames, int capacity)
    : m_frames(frames), m_capacity(capacity > 0 ? capacity : 0) {
    const int k = static_cast<int>(0.75 * m_capacity);
    m_fixed = m_capacity - k;
}

void FrameStore::Add(const StackFrame& frame) {
    if (m_capacity == 0) return;
    if (m_stored < m_capacity) {
        m_frames[m_stored++] = frame;
        return;
    }
    if (m_fixed >= m_capacity) return;  // no rolling part: the innermost frames stay
    // Full: drop the oldest of the rolling part and store the new one last.
    std::memmove(&m_frames[m_fixed], &m_frames[m_fixed + 1],
                 sizeof(StackFrame) * static_cast<size_t>(m_capacity - m_fixed - 1));
    m_frames[m_capacity - 1] = frame;
}

int FrameStore::Count() const {
    return m_stored;
}

bool LoadUnwinder() {
    int state = g_unwinderState.load(std::memory_order_acquire);
    if (state != 0) return state == 1;
    bool ok = false;
    if (void* library = ::dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL)) {
        g_unwinder.getcontext = reinterpret_cast<int (*)(unw_context_t*)>(::dlsym(library, "_Ux86_64_getcontext"));
        g_unwinder.initLocal = reinterpret_cast<decltype(&unw_init_local)>(::dlsym(library, "_ULx86_64_init_local"));
        g_unwinder.initLocal2 =
            reinterpret_cast<decltype(&unw_init_local2)>(::dlsym(library, "_ULx86_64_init_local2"));
        g_unwinder.step = reinterpret_cast<decltype(&unw_step)>(::dlsym(library, "_ULx86_64_step"));
        g_unwinder.getReg = reinterpret_cast<decltype(&unw_get_reg)>(::dlsym(library, "_ULx86_64_get_reg"));
        g_unwinder.registerTable = reinterpret_cast<void (*)(unw_dyn_info_t*)>(::dlsym(library, "_U_dyn_register"));
        g_unwinder.cancelTable = reinterpret_cast<void (*)(unw_dyn_info_t*)>(::dlsym(library, "_U_dyn_cancel"));
        auto setCaching = reinterpret_cast<int (*)(unw_addr_space_t, unw_caching_policy_t)>(
            ::dlsym(library, "_ULx86_64_set_caching_policy"));
        auto* addressSpace = static_cast<unw_addr_space_t*>(::dlsym(library, "_ULx86_64_local_addr_space"));
        ok = g_unwinder.getcontext && g_unwinder.initLocal && g_unwinder.initLocal2 && g_unwinder.step &&
             g_unwinder.getReg && g_unwinder.registerTable && g_unwinder.cancelTable && setCaching && addressSpace;
        // Its cache is guarded by a lock that a held thread could own.
        ok = ok && setCaching(*addressSpace, UNW_CACHE_NONE) == 0;
    }
    g_unwinderState.store(ok ? 1 : -1, std::memory_order_release);
    if (ok) {
        // The images' tables, which the walks need; and one walk now, since
        // the unwinder sets itself up under a lock of its own on its first.
        RefreshModuleSnapshot();
        StackFrame frames[4];
        UnwindSelf(0, frames, 4);
    }
    return ok;
}

void* RegisterUnwindTable(uint64_t codeStart, uint64_t codeEnd, uint64_t header, uint64_t table, uint64_t entries) {
    const Unwinder* u = GetUnwinder();
    if (u == nullptr) return nullptr;
    unw_dyn_info_t* info = new unw_dyn_info_t{};  // the unwinder keeps it listed
    info->start_ip = codeStart;
    info->end_ip = codeEnd;
    info->format = UNW_INFO_FORMAT_REMOTE_TABLE;
    info->u.rti.segbase = header;  // the entries are relative to the header
    info->u.rti.table_data = table;
    info->u.rti.table_len = entries * 8 / sizeof(unw_word_t);  // two 4-byte words an entry
    u->registerTable(info);
    return info;
}

void ReregisterUnwindTable(void* handle) {
    const Unwinder* u = GetUnwinder();
    if (u != nullptr && handle != nullptr) u->registerTable(static_cast<unw_dyn_info_t*>(handle));
}

void CancelUnwindTable(void* handle) {
    const Unwinder* u = GetUnwinder();
    // Not freed: a walk on another thread may still be reading it.
    if (u != nullptr && handle != nullptr) u->cancelTable(static_cast<unw_dyn_info_t*>(handle));
}

int CaptureStackFromContext(const ucontext_t* context, int skip, StackFrame* frames, int capacity) {
    if (frames == nullptr || capacity <= 0 || context == nullptr) return 0;
    StackFrame scratch[kScratchFrames];
    return WalkContext(context, skip, frames, capacity, scratch);
}

__attribute__((noinline)) int CaptureStackFramePointers(ThreadId thread, int skip, StackFrame* frames,
                                                        int capacity) {
    if (frames == nullptr || capacity <= 0 || thread == 0) return 0;
    if (thread == CurrentThreadId()) {
        const int n = WalkSelf(skip, frames, capacity);
        NoTailCall();
        return n;
    }
    return WalkOtherThread(thread, Walk::FramePointers, skip, frames, capacity);
}

__attribute__((noinline)) int CaptureStackUnwinder(ThreadId thread, int skip, StackFrame* frames, int capacity) {
    if (frames == nullptr || capacity <= 0 || thread == 0) return 0;
    if (thread == CurrentThreadId()) {
        const int n = UnwindSelf(skip, frames, capacity);
        NoTailCall();
        return n;
    }
    return WalkOtherThread(thread, Walk::Unwinder, skip, frames, capacity);
}

__attribute__((noinline)) int CaptureStack(ThreadId thread, int skip, StackFrame* frames, int capacity) {
    if (frames == nullptr || capacity <= 0 || thread == 0) return 0;
    if (thread == CurrentThreadId()) {
        const int byPointers = WalkSelf(skip, frames, capacity);
        if (byPointers >= capacity || GetUnwinder() == nullptr) return byPointers;
        StackFrame other[256];
        const int byUnwinder = UnwindSelf(skip, other, capacity < 256 ? capacity : 256);
        if (byUnwinder <= byPointers) return byPointers;
        std::memcpy(frames, other, sizeof(StackFrame) * static_cast<size_t>(byUnwinder));
        return byUnwinder;
    }
    return WalkOtherThread(thread, Walk::Both, skip, frames, capacity);
}

}  // namespace Debug
}  // namespace Valdrex
