/*
 * Builds chains of I/O layers and sends requests through them. InvokeIO puts the file into the
 * request and enters at the top record, CallLayer picks the handler by operation code, and
 * PushIOLayer arranges the handlers so that one slot lookup per step is enough.
 */
#include "archive/io/io_layer.h"

#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

void PushIOLayer(IOLayer** top, const IOLayerTable& table) {
    IOLayer* below = nullptr;
    if (*top != nullptr) {
        below = new IOLayer(**top);
    } else {
        *top = new IOLayer;
    }
    IOLayer* record = *top;
    record->ops = table.ops;
    record->next = below;
    record->flags = table.ownFlag | (below != nullptr ? below->flags : 0);
    // When the table has no Open handler, the old top's Open moves up into the new record and the
    // one beneath it follows; the lowest record's slot becomes null.
    for (int slot = 0; slot < kIOSlots; ++slot) {
        if (table.ops[slot] != nullptr) {
            continue;
        }
        for (IOLayer* r = record; r != nullptr; r = r->next) {
            r->ops[slot] = r->next != nullptr ? r->next->ops[slot] : nullptr;
        }
    }
}

bool CallLayer(IOLayer* self, IORequest* request) {
    if (self == nullptr) {
        return false;
    }
    const uint32_t code = request->code;
    if (code < IO_OPEN || code > IO_GET_PHYSICAL_SPAN || (code & 3) != 0) {
        return false;
    }
    IOHandlerFunction handler = self->ops[SlotOf(code)];
    return handler != nullptr && handler(self, request);
}

bool InvokeIO(ArchiveFile* file, IORequest* request) {
    if (file == nullptr || file->stack == nullptr) {
        return false;
    }
    request->file = file;
    return CallLayer(file->stack, request);
}

}  // namespace Vellio
}  // namespace Valdrex
