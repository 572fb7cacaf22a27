/*
 * Assembles I/O stacks from the layer tables and caches them in a linked list keyed by the flag
 * word. GetIOStack first scans the list without a lock; on a miss it builds a complete stack, then
 * takes the mutex and scans on from where it stopped before linking the new entry at the tail. The
 * callers share the returned records, so anything that belongs to one file has to live in its
 * ArchiveFile, not in a layer.
 */
#include "archive/io/io_stack.h"

#include "archive/delta/delta_layer.h"
#include "archive/delta/metadata_layer.h"
#include "archive/io/simple_layers.h"
#include "archive/read/archive_file_layer.h"
#include "archive/verify/align_unit_layer.h"
#include "archive/verify/checksum_layer.h"
#include "archive/verify/md5_block_layer.h"
#include "archive/verify/read_back_layer.h"
#include "core/lock/mutex.h"
#include "core/using/using.h"

#include <atomic>
#include <mutex>

namespace Valdrex {
namespace Vellio {

namespace {

struct StackEntry {
    uint32_t key = 0;
    IOLayer top;  // the records below are separate allocations
    std::atomic<StackEntry*> next{nullptr};
};

struct IOStackManager {
    std::atomic<StackEntry*> head{nullptr};
    Lock::RMutex mutex;
};


IOStackManager* g_manager = nullptr;

// The top record is a member of the entry, so the deletes start at the record below it.
void FreeEntry(StackEntry* entry) {
    IOLayer* r = entry->top.next;
    while (r != nullptr) {
        IOLayer* next = r->next;
        delete r;
        r = next;
    }
    delete entry;
}

// Takes no mutex, so no thread may be looking up or using a stack when this runs.
void ShutdownStacks() {
    IOStackManager* manager = g_manager;
    if (manager == nullptr) {
        return;
    }
    StackEntry* e = manager->head.load();
    while (e != nullptr) {
        StackEntry* next = e->next.load();
        FreeEntry(e);
        e = next;
    }
    manager->head.store(nullptr);
}

IOStackManager& Manager() {
    static IOStackManager* manager = [] {
        auto* m = new IOStackManager;
        g_manager = m;
        Using::SetShutdownCallback("System_Vellio::IOStackManager", ShutdownStacks);
        return m;
    }();
    return *manager;
}

// PushIOLayer replaces the pointer only when it is null. Here it points at the entry's own record,
// whose address stays the same through each push, so the local copy can be dropped.
void Push(IOLayer* top, const IOLayerTable* table) {
    if (table != nullptr) {
        IOLayer* t = top;
        PushIOLayer(&t, *table);
    }
}

// Pushes run from the bottom up, so their order decides which layer sees a request first. Key 0x11
// gives default, plain file, base offset and serializing layers, and top flags of 0x8011: in a key
// 0x8000 leaves the base offset out, while in a record it is that layer's own flag.
StackEntry* Build(uint32_t flags) {
    auto* entry = new StackEntry;
    entry->key = flags;
    IOLayer* top = &entry->top;
    top->ops = DefaultLayerTable().ops;
    top->flags = DefaultLayerTable().ownFlag;
    if (flags & IO_STACK_ARCHIVE) {
        Push(top, &ArchiveFileLayerTable());
    } else if (flags & IO_STACK_MEMORY) {
        Push(top, &MemoryLayerTable());
    } else if (flags & IO_STACK_PLAIN) {
        Push(top, &PlainFileLayerTable());
    }
    if (!(flags & IO_STACK_NO_BASE_OFFSET)) {
        Push(top, &BaseOffsetLayerTable());
    }
    if (flags & IO_STACK_DELTA) {
        Push(top, &DeltaLayerTable());
    }
    if (flags & IO_STACK_CHECKSUM) {
        Push(top, &ChecksumLayerTable());
    }
    if (flags & IO_STACK_EMPTY) {
        Push(top, &EmptyLayerTable());
    }
    if (flags & IO_STACK_READ_BACK) {
        Push(top, &ReadBackVerifyLayerTable());
        Push(top, &AlignUnitLayerTable());
    }
    if (flags & IO_STACK_METADATA) {
        Push(top, &MetadataLayerTable());
    }
    if (flags & IO_STACK_MD5_BLOCKS) {
        Push(top, &MD5BlockLayerTable());
    }
    if (flags & IO_STACK_SERIALIZE) {
        Push(top, &SerializingLayerTable());
    }
    return entry;
}

}  // namespace

IOLayer* GetIOStack(uint32_t flags) {
    IOStackManager& m = Manager();
    StackEntry* last = nullptr;
    for (StackEntry* e = m.head.load(std::memory_order_acquire); e != nullptr; e = e->next.load()) {
        if (e->key == flags) {
            return &e->top;
        }
        last = e;
    }
    StackEntry* built = Build(flags);
    std::lock_guard<Lock::RMutex> lock(m.mutex);
    // Entries are linked only at the tail, so the second scan can resume at the last one seen; an
    // empty first scan has to start from the head again.
    StackEntry* e = last != nullptr ? last : m.head.load();
    if (e == nullptr) {
        m.head.store(built, std::memory_order_release);
        return &built->top;
    }
    for (;;) {
        if (e->key == flags) {
            FreeEntry(built);  // another thread inserted it meanwhile
            return &e->top;
        }
        StackEntry* next = e->next.load();
        if (next == nullptr) {
            e->next.store(built, std::memory_order_release);
            return &built->top;
        }
        e = next;
    }
}

}  // namespace Vellio
}  // namespace Valdrex
