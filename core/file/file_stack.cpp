#include "core/file/file_stack.h"

#include <mutex>

#include "core/file/posix_layer.h"
#include "core/using/using.h"

namespace Valdrex {
namespace File {
namespace {

// Guards every holder's top: reading it together with counting it, and
// changing it. Held only for pointer work, never across a handler.
// Never destroyed: the shutdown at exit still needs it.
std::mutex& HolderMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// The process-wide holder and whether it has been made.
Layer* g_top = nullptr;
bool g_made = false;

void AddRef(Layer* layer) {
    if (layer) layer->refs.fetch_add(1, std::memory_order_relaxed);
}

Layer* MakeLayer(const OperationTable* table) {
    Layer* layer = new Layer;
    layer->ops = *table;
    layer->table = table;
    return layer;
}

// With the lock held.
Layer* LoadCountedLocked(Layer** holder) {
    Layer* layer = *holder;
    AddRef(layer);
    return layer;
}

// With the lock held; the old value is handed back for release outside it.
Layer* StoreLocked(Layer** slot, Layer* layer) {
    if (*slot == layer) return nullptr;
    AddRef(layer);
    Layer* old = *slot;
    *slot = layer;
    return old;
}

void EnsureMadeLocked() {
    if (!g_made) {
        g_made = true;
        Layer* boot = MakeLayer(BootstrapLayerOps());
        AddRef(boot);
        g_top = boot;
    }
}

// Keeps a dispatcher's reference released also when a handler throws.
struct LocalRef {
    Layer* layer;
    ~LocalRef() { ReleaseLayer(layer); }
};

// Bootstrap: builds POSIX -> default once per bootstrap layer. The built
// stack becomes the bootstrap layer's `next`, so a request that reaches an
// already replaced bootstrap layer (another thread raced it) goes there too;
// the bootstrap layer is spliced out of the process-wide chain where it sits,
// keeping any layer pushed above it.
bool BootstrapHandler(Layer** self, OperationBlock* block) {
    Layer* boot = *self;
    Layer* toRelease[2] = {nullptr, nullptr};
    {
        std::lock_guard<std::mutex> lock(HolderMutex());
        if (!boot->next) {
            Layer* bottom = MakeLayer(DefaultLayerOps());
            Layer* posix = MakeLayer(PosixLayerOps());
            AddRef(bottom);
            posix->next = bottom;
            AddRef(posix);
            boot->next = posix;
            for (Layer** link = &g_top; *link; link = &(*link)->next) {
                if (*link == boot) {
                    // The link's reference to boot moves to posix.
                    AddRef(posix);
                    *link = posix;
                    toRelease[0] = boot;
                    break;
                }
            }
        }
    }
    ReleaseLayer(toRelease[0]);
    return DispatchNext(self, block);
}

bool DefaultStub(Layer**, OperationBlock*) { return false; }
bool DefaultShutdown(Layer**, OperationBlock*) { return true; }

OperationTable MakeBootstrapTable() {
    OperationTable t;
    t.fill(&BootstrapHandler);
    return t;
}

OperationTable MakeDefaultTable() {
    OperationTable t;
    t.fill(&DefaultStub);
    t[FILEOP_SHUTDOWN / 4] = &DefaultShutdown;
    return t;
}

// The file layer's shutdown runs when the use registry lets "Valdrex::File" go.
const bool g_shutdownInstalled = Using::SetShutdownCallback("Valdrex::File", &Shutdown);

}  // namespace

const OperationTable* BootstrapLayerOps() {
    static const OperationTable table = MakeBootstrapTable();
    return &table;
}

const OperationTable* DefaultLayerOps() {
    static const OperationTable table = MakeDefaultTable();
    return &table;
}

bool Dispatch(Layer** holder, OperationBlock* block) {
    if (!holder || !block) return false;
    const uint32_t slot = block->op / 4;
    if (block->op % 4 != 0 || slot >= static_cast<uint32_t>(kOperationSlots)) return false;
    LocalRef ref{AcquireLayer(holder)};
    while (ref.layer) {
        if (Handler h = ref.layer->ops[slot]) return h(&ref.layer, block);
        Layer* next = AcquireLayer(&ref.layer->next);
        ReleaseLayer(ref.layer);
        ref.layer = next;
    }
    return false;
}

Layer** GetStackTop() {
    std::lock_guard<std::mutex> lock(HolderMutex());
    EnsureMadeLocked();
    return &g_top;
}

Layer* AcquireLayer(Layer** holder) {
    if (!holder) return nullptr;
    std::lock_guard<std::mutex> lock(HolderMutex());
    return LoadCountedLocked(holder);
}

void AcquireStack(Layer** out) {
    if (!out) return;
    std::lock_guard<std::mutex> lock(HolderMutex());
    EnsureMadeLocked();
    *out = LoadCountedLocked(&g_top);
}

int32_t ReleaseLayer(Layer* layer) {
    int32_t remaining = 0;
    bool first = true;
    while (layer) {
        const int32_t left = layer->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (first) {
            remaining = left;
            first = false;
        }
        if (left != 0) break;
        Layer* next = layer->next;
        delete layer;
        layer = next;  // the freed layer's reference to next goes too
    }
    return remaining;
}

void AssignLayer(Layer** slot, Layer* layer) {
    if (!slot) return;
    Layer* old;
    {
        std::lock_guard<std::mutex> lock(HolderMutex());
        old = StoreLocked(slot, layer);
    }
    ReleaseLayer(old);
}

void PushLayer(Layer** holder, const OperationTable* table) {
    if (!holder || !table) return;
    Layer* layer = MakeLayer(table);
    std::lock_guard<std::mutex> lock(HolderMutex());
    // The holder's reference to the old top becomes the new layer's.
    layer->next = *holder;
    AddRef(layer);
    *holder = layer;
}

bool PopLayer(Layer** holder, const OperationTable* table) {
    if (!holder) return false;
    Layer* top;
    {
        std::lock_guard<std::mutex> lock(HolderMutex());
        top = *holder;
        if (!top || top->table != table) return false;
        Layer* next = top->next;
        AddRef(next);
        *holder = next;
    }
    ReleaseLayer(top);
    return true;
}

Layer* FindLayer(Layer** holder, const OperationTable* table) {
    if (!holder) return nullptr;
    std::lock_guard<std::mutex> lock(HolderMutex());
    for (Layer* l = *holder; l; l = l->next) {
        if (l->table == table) {
            AddRef(l);
            return l;
        }
    }
    return nullptr;
}

Layer* FindGlobalLayer(const OperationTable* table) { return FindLayer(GetStackTop(), table); }

void ReplaceLayerTable(const OperationTable* oldTable, const OperationTable* newTable) {
    if (!oldTable || !newTable) return;
    std::lock_guard<std::mutex> lock(HolderMutex());
    EnsureMadeLocked();
    for (Layer* l = g_top; l; l = l->next) {
        for (int k = 0; k < kOperationSlots; ++k) {
            if (l->ops[k] == (*oldTable)[k]) l->ops[k] = (*newTable)[k];
        }
        if (l->table == oldTable) l->table = newTable;
    }
}

void CloneStack(Layer** source, Layer** out) {
    if (!source || !out) return;
    Layer* head = nullptr;
    Layer** tail = &head;
    {
        std::lock_guard<std::mutex> lock(HolderMutex());
        for (Layer* l = *source; l; l = l->next) {
            Layer* copy = MakeLayer(l->table);
            AddRef(copy);
            *tail = copy;
            tail = &copy->next;
        }
    }
    Layer* old;
    {
        std::lock_guard<std::mutex> lock(HolderMutex());
        old = *out;
        *out = head;  // the chain's own reference moves to the holder
    }
    ReleaseLayer(old);
}

void ExchangeStack(Layer** holder) {
    if (!holder) return;
    std::lock_guard<std::mutex> lock(HolderMutex());
    EnsureMadeLocked();
    Layer* given = *holder;
    if (!given) {
        given = MakeLayer(BootstrapLayerOps());
        AddRef(given);
    }
    *holder = g_top;
    g_top = given;
}

void ShiftEmptySlots(Layer** holder) {
    if (!holder) return;
    static const int kOrder[kOperationSlots] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                22, 23, 26, 27, 24, 25, 28, 29, 30, 31};
    std::lock_guard<std::mutex> lock(HolderMutex());
    Layer* top = *holder;
    if (!top) return;
    for (int k : kOrder) {
        if (top->ops[k]) continue;
        for (Layer* l = top; l; l = l->next) l->ops[k] = l->next ? l->next->ops[k] : nullptr;
    }
}

void Shutdown() {
    Layer* stack = nullptr;
    AcquireStack(&stack);
    {
        LocalRef ref{stack};
        OperationBlock block;
        block.op = FILEOP_SHUTDOWN;
        Dispatch(&ref.layer, &block);
    }
    Layer* old;
    {
        std::lock_guard<std::mutex> lock(HolderMutex());
        old = g_top;
        g_top = nullptr;
        g_made = false;
    }
    ReleaseLayer(old);
}

void ResetStackForTesting() {
    Layer* old;
    {
        std::lock_guard<std::mutex> lock(HolderMutex());
        old = g_top;
        Layer* boot = MakeLayer(BootstrapLayerOps());
        AddRef(boot);
        g_top = boot;
        g_made = true;
    }
    ReleaseLayer(old);
}

}  // namespace File
}  // namespace Valdrex
