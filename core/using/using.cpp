/*
 * Counts the users of named modules and runs a module's shutdown once its count is used up. Names
 * hash into a slot table that leads to entries; entries, names and links come from fixed arrays
 * and are not reused. A dependency holds a count on its target, so one release can shut down a
 * chain of modules. The free functions work on one process-wide registry, and Registration ties a
 * count to an object's life.
 */
#include "core/using/using.h"

#include "core/using/core_init.h"

#include <cstring>

namespace Valdrex {
namespace Using {

void NoShutdown() {}

uint32_t HashName(const char* name) {
    constexpr uint32_t kPrime = 16777619u;
    uint32_t h = kPrime;
    for (const char* p = name != nullptr ? name : ""; *p != '\0'; ++p) {
        h = (h ^ static_cast<unsigned char>(*p)) * kPrime;
    }
    // A hash of 0 marks a free slot, so no name may have it.
    return h == 0 ? 1 : h;
}

int Registry::Probe(uint32_t hash) const {
    // The mask acts as a modulo only while kSlotCount is a power of two. A taken slot leads to the
    // next one, wrapping at the end: with 8 slots, hash 15 starts at 7 and goes on at 0.
    int slot = static_cast<int>(hash & (kSlotCount - 1));
    for (int step = 0; step < kSlotCount; ++step) {
        if (m_slots[slot].hash == 0 || m_slots[slot].hash == hash) return slot;
        slot = (slot + 1) & (kSlotCount - 1);
    }
    return -1;  // full, and the name is not there
}

bool Registry::FindIndex(const char* name, int16_t* index) const {
    const int slot = Probe(HashName(name));
    if (slot < 0 || m_slots[slot].hash == 0) return false;
    if (index != nullptr) *index = m_slots[slot].entry;
    return true;
}

GlobalUse* Registry::GetEntry(const char* name) {
    const uint32_t hash = HashName(name);
    const int slot = Probe(hash);
    if (slot < 0) return nullptr;
    if (m_slots[slot].hash == hash) return &m_entries[m_slots[slot].entry];

    const char* text = name != nullptr ? name : "";
    const size_t length = std::strlen(text) + 1;
    // Tested before anything is written, so a full registry stays as it was.
    if (m_entryCount >= kMaxEntries || length > kNamePoolBytes - m_namesUsed) return nullptr;

    char* stored = m_names + m_namesUsed;
    std::memcpy(stored, text, length);
    m_namesUsed += length;

    GlobalUse& entry = m_entries[m_entryCount];
    entry.name = stored;
    entry.index = m_entryCount;
    entry.useCount = 0;
    // Not null, because null means the shutdown has run, and RunShutdowns would then skip the
    // entry and never release its dependencies.
    entry.shutdown = &NoShutdown;
    entry.dependencyCount = 0;
    entry.dependencies = nullptr;
    m_slots[slot].hash = hash;
    m_slots[slot].entry = m_entryCount;
    ++m_usedSlots;
    ++m_entryCount;
    return &entry;
}

GlobalUse* Registry::EntryAt(int16_t index) {
    return index >= 0 && index < m_entryCount ? &m_entries[index] : nullptr;
}

GlobalUse* Registry::Acquire(const char* name) {
    GlobalUse* entry = GetEntry(name);
    if (entry != nullptr) ++entry->useCount;
    return entry;
}

void Registry::Release(const char* name) {
    GlobalUse* entry = GetEntry(name);
    if (entry != nullptr) --entry->useCount;
    RunShutdowns();
}

bool Registry::AddDependency(const char* dependant, const char* dependency) {
    GlobalUse* a = GetEntry(dependant);
    GlobalUse* b = GetEntry(dependency);
    if (a == nullptr || b == nullptr) return false;
    // Following the address of each link lets the new one be appended without a special case for
    // an empty list. A repeated dependency adds no second count, which matches the single
    // decrement at shutdown.
    DependencyLink** tail = &a->dependencies;
    for (; *tail != nullptr; tail = &(*tail)->next) {
        if ((*tail)->entry == b->index) return true;
    }
    if (m_linksUsed >= kMaxLinks) return false;
    DependencyLink* link = &m_links[m_linksUsed++];
    link->entry = b->index;
    link->next = nullptr;
    *tail = link;
    ++a->dependencyCount;
    ++b->useCount;
    return true;
}

bool Registry::SetShutdownCallback(const char* name, ShutdownCallback callback) {
    GlobalUse* entry = GetEntry(name);
    if (entry == nullptr) return false;
    // On an entry that has already shut down this arms it again.
    entry->shutdown = callback;
    return true;
}

// Start with *slot at 0 and pass it back as it was left. Entries come in slot order, not in order
// of registration.
bool Registry::NextEntry(int* slot, int16_t* index) const {
    for (int s = *slot; s < kSlotCount; ++s) {
        if (m_slots[s].hash != 0) {
            *index = m_slots[s].entry;
            *slot = s + 1;
            return true;
        }
    }
    *slot = kSlotCount;
    return false;
}

void Registry::RunShutdowns() {
    // Sweeps until a pass runs nothing, because a shutdown can bring an entry in an earlier slot
    // to 0. If only A uses B, releasing A runs A, drops B from 1 to 0 and then runs B.
    bool ran = true;
    while (ran) {
        ran = false;
        for (int s = 0; s < kSlotCount; ++s) {
            if (m_slots[s].hash == 0) continue;
            GlobalUse& entry = m_entries[m_slots[s].entry];
            if (entry.shutdown == nullptr || entry.useCount > 0) continue;
            const ShutdownCallback callback = entry.shutdown;
            // Cleared before the call, so a callback that releases something and enters here again
            // is not run twice.
            entry.shutdown = nullptr;
            callback();
            // Dependencies lose their counts only after the callback returns, so they are still up
            // while it runs.
            for (DependencyLink* link = entry.dependencies; link != nullptr; link = link->next) {
                --m_entries[link->entry].useCount;
            }
            entry.dependencies = nullptr;
            entry.dependencyCount = 0;
            ran = true;
        }
    }
}

namespace {
// Constant-initialised (constexpr constructor, trivial destructor), so it is
// ready before any static initialiser runs and stays usable during exit.
Registry g_registry;
}  // namespace

Registry& Global() { return g_registry; }

GlobalUse* GetEntry(const char* name) { return Global().GetEntry(name); }
GlobalUse* Acquire(const char* name) { return Global().Acquire(name); }
void Release(const char* name) { Global().Release(name); }
bool AddDependency(const char* dependant, const char* dependency) {
    return Global().AddDependency(dependant, dependency);
}
bool SetShutdownCallback(const char* name, ShutdownCallback callback) {
    CoreInit::Linked();  // the entries this fills are the core initialiser's
    return Global().SetShutdownCallback(name, callback);
}
void RunShutdowns() { Global().RunShutdowns(); }

Registration::Registration(Registry& registry, const char* name, ShutdownCallback callback,
                           std::initializer_list<const char*> dependencies)
    : m_registry(registry), m_name(name) {
    GlobalUse* entry = registry.Acquire(name);
    if (entry == nullptr) return;
    if (callback != nullptr) entry->shutdown = callback;
    for (const char* dependency : dependencies) {
        if (!registry.AddDependency(name, dependency)) {
            // The count goes back at once and m_ok stays false, so the destructor does not release
            // it again.
            registry.Release(name);
            return;
        }
    }
    m_ok = true;
}

Registration::~Registration() {
    if (m_ok) m_registry.Release(m_name);
}

}  // namespace Using
}  // namespace Valdrex
