// The file-layer stack: every file request of the core library is one
// OperationBlock handed to a chain of layers, each a table of 32 handlers.
// A request goes to the topmost layer with a handler for its operation; the
// handler completes it or passes it down with Dispatch(&(*self)->next, ...).
//
// The process-wide stack starts as a single bootstrap layer; the first
// request replaces it, once, with POSIX -> default. The streaming layer is
// pushed on top while a download runs.
//
// Thread safety: every holder's top is read and counted, and changed, under
// one lock, so a push or pop on one thread never races a dispatch starting
// on another; a layer popped while a request runs in it is freed when that
// request ends.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "core/file/file_types.h"

namespace Valdrex {
namespace File {

struct Layer;

// A handler gets the address of the dispatcher's counted reference to the
// layer whose slot runs, and the block. It answers true for success; on
// failure it sets the calling thread's last error.
using Handler = bool (*)(Layer** self, OperationBlock* block);

// Slot k handles the operation whose code is 4 x k; null: not handled.
using OperationTable = std::array<Handler, kOperationSlots>;

struct Layer {
    Layer* next = nullptr;  // counted; the layer beneath
    OperationTable ops{};
    const OperationTable* table = nullptr;  // the layer's identity
    std::atomic<int32_t> refs{0};
};

// Sends the block down the stack held by `holder`; false when the holder
// is null or empty, or no layer handles the operation.
bool Dispatch(Layer** holder, OperationBlock* block);

// Passes the block to the layers beneath the running one.
inline bool DispatchNext(Layer** self, OperationBlock* block) {
    return Dispatch(&(*self)->next, block);
}

// The process-wide holder, made on first use with a bootstrap layer.
Layer** GetStackTop();

// A counted reference to the process-wide top (null when empty).
void AcquireStack(Layer** out);

// A counted reference to the layer in `holder` (null when empty).
Layer* AcquireLayer(Layer** holder);

// Drops one reference; at zero releases `next` and frees the layer.
// Answers the remaining count. A null layer answers 0.
int32_t ReleaseLayer(Layer* layer);

// Counted assignment into `slot` (a holder); no effect when equal.
void AssignLayer(Layer** slot, Layer* layer);

// Makes a layer from `table` on top of the holder's stack.
void PushLayer(Layer** holder, const OperationTable* table);

// When the top layer was made from `table`, its `next` becomes the top and
// the answer is true; otherwise nothing changes.
bool PopLayer(Layer** holder, const OperationTable* table);

// The first layer from the top made from `table` (counted), or null.
Layer* FindLayer(Layer** holder, const OperationTable* table);
Layer* FindGlobalLayer(const OperationTable* table);

// On the process-wide stack, every slot equal to the old table's entry for
// that slot takes the new table's entry, and layers made from the old table
// take the new one as their identity.
void ReplaceLayerTable(const OperationTable* oldTable, const OperationTable* newTable);

// A new chain with one fresh layer per layer of `source`, same order, each
// made from its source layer's table. `out` receives it (previous content
// released).
void CloneStack(Layer** source, Layer** out);

// The given stack becomes the process-wide stack and the holder receives the
// previous one; an empty given stack installs a fresh bootstrap layer.
void ExchangeStack(Layer** holder);

// For each slot the top layer leaves null, every layer takes the handler of
// the layer beneath it and the bottom layer's slot becomes null.
void ShiftEmptySlots(Layer** holder);

// Sends FILEOP_SHUTDOWN through the process-wide stack, then releases the
// stack; the holder is made afresh on next use.
void Shutdown();

// For tests: drops the process-wide stack (requests already running keep
// their layers alive) and installs a fresh bootstrap layer, so the next
// request builds POSIX -> default again.
void ResetStackForTesting();

// The built-in tables.
const OperationTable* BootstrapLayerOps();
const OperationTable* DefaultLayerOps();

}  // namespace File
}  // namespace Valdrex
