/*
 * Puts the core modules' use counts and dependency links into a registry and takes the counts back
 * at exit. A static object does this for the process-wide registry before main, then prepares the
 * clock, the mutex attribute and the first thread. The slots of m_made and the order table share
 * their indexes, so a registration added to the constructor needs its name at the same place in
 * the table.
 */
#include "core/using/core_init.h"

#include "core/lock/mutex.h"
#include "core/thread/thread.h"
#include "core/thread/thread_local_storage.h"
#include "core/time/time.h"

namespace Valdrex {
namespace CoreInit {

namespace {

// One registration: count + 1, callback, dependencies; undone when a step fails.
bool RegisterOne(Using::Registry& r, const char* name, Using::ShutdownCallback callback,
                 std::initializer_list<const char*> dependencies = {}) {
    Using::GlobalUse* entry = r.Acquire(name);
    if (entry == nullptr) return false;
    if (callback != nullptr) entry->shutdown = callback;
    for (const char* dependency : dependencies) {
        if (!r.AddDependency(name, dependency)) {
            // Gives back the count taken above; the name may still be in use through other
            // registrations.
            r.Release(name);
            return false;
        }
    }
    return true;
}

// The registrations, in start-up order.
const char* const kRegistrationOrder[CoreRegistrations::kCount] = {
    kVellio, kFile, kFile, kInode, kFile, kLog, kMemory, kThread, kThreadLocalStorage, kGlobalUse};

}  // namespace

CoreRegistrations::CoreRegistrations(Using::Registry& r) : m_registry(r) {
    // Modules above the core install their own shutdown into these entries.
    m_made[0] = RegisterOne(r, kVellio, nullptr, {kMemory, kFile, kThreadLocalStorage, kIOStackManager});
    r.AddDependency(kThreadLocalStorage, kMemory);
    m_made[1] = RegisterOne(r, kFile, nullptr);
    m_made[2] = RegisterOne(r, kFile, nullptr);
    m_made[3] = RegisterOne(r, kInode, nullptr, {kMemory});
    r.AddDependency(kFile, kInode);
    m_made[4] = RegisterOne(r, kFile, nullptr, {kMemory, kThreadLocalStorage});
    m_made[5] = RegisterOne(r, kLog, nullptr, {kTime});
    m_made[6] = RegisterOne(r, kMemory, nullptr);
    m_made[7] = RegisterOne(r, kThread, &Thread::Shutdown, {kMemory});
    // This link holds a count on the thread module until thread-local storage has shut down, so
    // RunCleanups runs before Thread::Shutdown.
    r.AddDependency(kThreadLocalStorage, kThread);
    m_made[8] = RegisterOne(r, kThreadLocalStorage, &ThreadLocalStorage::RunCleanups);
    m_made[9] = RegisterOne(r, kGlobalUse, nullptr, {kFile, kMemory});
}

CoreRegistrations::~CoreRegistrations() {
    for (int i = kCount - 1; i >= 0; --i) {
        // A registration that failed has no count left to give back.
        if (m_made[i]) m_registry.Release(kRegistrationOrder[i]);
    }
}

void Linked() {}

namespace {

// Runs before main on the first thread; its destructor runs at exit.
struct CoreStaticInit {
    CoreStaticInit() {
        Time::InitClock();
        (void)Lock::RecursiveAttribute();
        Thread::Initialize();
    }
    // Members are built before the constructor body, so the registrations exist before the clock
    // is set.
    CoreRegistrations registrations{Using::Global()};
};

CoreStaticInit g_coreStaticInit;

}  // namespace

}  // namespace CoreInit
}  // namespace Valdrex
