// The core library's static initialiser: registers the core modules in the
// use registry in start-up order, fixes the clock base, makes the recursive
// mutex attribute and gives the first thread its "Main" record. At exit the
// registrations are released in reverse order, so each module shuts down
// after the modules that depend on it.
#pragma once

#include "core/using/using.h"

namespace Valdrex {
namespace CoreInit {

// Names of the core's registry entries. Modules built on the core install
// their shutdown into their entry with Using::SetShutdownCallback.
constexpr const char* kVellio = "Valdrex::Vellio";
constexpr const char* kFile = "Valdrex::File";
constexpr const char* kInode = "Valdrex::Inode";
constexpr const char* kLog = "Valdrex::Log";
constexpr const char* kMemory = "Valdrex::Memory";
constexpr const char* kThread = "Valdrex::Thread";
constexpr const char* kThreadLocalStorage = "Valdrex::ThreadLocalStorage";
constexpr const char* kGlobalUse = "Valdrex::Using::GlobalUse";
constexpr const char* kTime = "Valdrex::Time";
constexpr const char* kIOStackManager = "System_Vellio::IOStackManager";

// The core's registrations in one registry: made in start-up order by the
// constructor (with the thread module's and the thread-local storage's own
// shutdowns installed), released in reverse order by the destructor, which
// runs the shutdowns as counts reach 0. The static initialiser holds one
// for the process-wide registry.
class CoreRegistrations {
public:
    explicit CoreRegistrations(Using::Registry& registry);
    ~CoreRegistrations();
    CoreRegistrations(const CoreRegistrations&) = delete;
    CoreRegistrations& operator=(const CoreRegistrations&) = delete;

    static constexpr int kCount = 10;

private:
    Using::Registry& m_registry;
    bool m_made[kCount] = {};
};

// Referenced by the thread module and the registry so that linking either
// also links the static initialiser.
void Linked();

}  // namespace CoreInit
}  // namespace Valdrex
