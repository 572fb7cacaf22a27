// The named-subsystem use registry: orders the core modules' shutdown at
// exit. Each module is an entry with a use count, a shutdown callback and
// the entries it depends on; an entry shuts down once nobody uses it, and
// only then lets go of its dependencies. Fixed tables, no heap, no locks,
// so it works before main and during exit (single-threaded by contract).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace Valdrex {
namespace Using {

using ShutdownCallback = void (*)();

// The empty callback entries start with; it runs (and is cleared) like any other.
void NoShutdown();

// FNV-1a with the prime as start value; 0 becomes 1.
uint32_t HashName(const char* name);

constexpr int kSlotCount = 64;
constexpr int kMaxEntries = 32;
constexpr size_t kNamePoolBytes = 1024;
constexpr int kMaxLinks = 128;

struct DependencyLink {
    int16_t entry = -1;
    DependencyLink* next = nullptr;
};

struct GlobalUse {
    const char* name = nullptr;  // in the name pool
    int16_t index = -1;
    int16_t useCount = 0;
    ShutdownCallback shutdown = nullptr;  // null once it has run
    uint16_t dependencyCount = 0;
    DependencyLink* dependencies = nullptr;
};

// One registry's tables. The process has one (the free functions below);
// tests make their own.
class Registry {
public:
    constexpr Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Finds or creates the entry; null when the tables are full.
    GlobalUse* GetEntry(const char* name);
    // Use count + 1; null when the entry cannot be made.
    GlobalUse* Acquire(const char* name);
    // Use count - 1, then RunShutdowns.
    void Release(const char* name);
    // `dependant` depends on `dependency` (once per pair): the dependency's
    // use count + 1. False when an entry or a link cannot be made.
    bool AddDependency(const char* dependant, const char* dependency);
    bool SetShutdownCallback(const char* name, ShutdownCallback callback);
    // Runs the callback of every entry with use count <= 0, lowering its
    // dependencies, pass after pass until a pass runs none.
    void RunShutdowns();
    // Lookup without creating.
    bool FindIndex(const char* name, int16_t* index) const;
    // The entry index of the first used slot at or after `*slot`, which is
    // moved past it; false when no used slot is left.
    bool NextEntry(int* slot, int16_t* index) const;
    GlobalUse* EntryAt(int16_t index);

private:
    struct Slot {
        uint32_t hash = 0;  // 0 = empty
        int16_t entry = -1;
    };
    // The slot holding `hash`, or the empty slot where it would go; -1 when
    // the table is full and the hash is not in it.
    int Probe(uint32_t hash) const;

    Slot m_slots[kSlotCount] = {};
    uint32_t m_usedSlots = 0;
    char m_names[kNamePoolBytes] = {};
    size_t m_namesUsed = 0;
    GlobalUse m_entries[kMaxEntries] = {};
    int16_t m_entryCount = 0;
    DependencyLink m_links[kMaxLinks] = {};
    int m_linksUsed = 0;
};

// The process-wide registry.
Registry& Global();
GlobalUse* GetEntry(const char* name);
GlobalUse* Acquire(const char* name);
void Release(const char* name);
bool AddDependency(const char* dependant, const char* dependency);
// Modules above the core install their shutdown into the entry that the
// core's static initialiser registered for them.
bool SetShutdownCallback(const char* name, ShutdownCallback callback);
void RunShutdowns();

// A static registration: raises the name's use count, installs the
// callback (when given) and adds the dependencies; releases at destruction.
class Registration {
public:
    Registration(Registry& registry, const char* name, ShutdownCallback callback,
                 std::initializer_list<const char*> dependencies = {});
    Registration(const char* name, ShutdownCallback callback, std::initializer_list<const char*> dependencies = {})
        : Registration(Global(), name, callback, dependencies) {}
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    bool ok() const { return m_ok; }

private:
    Registry& m_registry;
    const char* m_name;
    bool m_ok = false;
};

}  // namespace Using
}  // namespace Valdrex
