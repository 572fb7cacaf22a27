// The per-file I/O stack of the archive library: every byte an ArchiveFile
// reads or writes passes through a chain of IOLayer records, each a table
// of eleven operation handlers. An operation goes to the top record's slot
// for its code; a handler does its work and usually passes the request to
// the same slot of the record below (PassDown). Pushing keeps every slot's
// handlers packed from the top down with no gaps, so passing down always
// reaches the next lower handler of that operation, and an operation no
// layer handles reaches the DefaultLayer at the bottom.
//
// Operation codes are 8 + 4 x slot:
//
//   code op                       code op
//   8    Open                     32   SetSize
//   12   Close                    36   SetPosition
//   16   Read                     40   Reopen
//   20   Write                    44   DiscardBuffers
//   24   Flush                    48   GetPhysicalAddressSpan
//   28   GetSize
#pragma once

#include <array>
#include <cstdint>

namespace Valdrex {
namespace Vellio {

struct ArchiveFile;
struct BlockEntry;
struct IOLayer;
struct IORequest;
struct MemoryBuffer;

enum IOOperation : uint32_t {
    IO_OPEN = 8,
    IO_CLOSE = 12,
    IO_READ = 16,
    IO_WRITE = 20,
    IO_FLUSH = 24,
    IO_GET_SIZE = 28,
    IO_SET_SIZE = 32,
    IO_SET_POSITION = 36,
    IO_REOPEN = 40,
    IO_DISCARD_BUFFERS = 44,
    IO_GET_PHYSICAL_SPAN = 48,
};

constexpr int kIOSlots = 11;

inline int SlotOf(uint32_t code) { return static_cast<int>((code - 8) / 4); }

using IOHandlerFunction = bool (*)(IOLayer* self, IORequest* request);
using IOSlots = std::array<IOHandlerFunction, kIOSlots>;

// A layer's static table: its own flag and its handlers (null: not handled).
struct IOLayerTable {
    uint32_t ownFlag;
    IOSlots ops;
};

struct IOLayer {
    uint32_t flags = 0;  // own flag | the flags of every record below
    IOLayer* next = nullptr;
    IOSlots ops{};
};

// One request down a file's stack; zero-initialised before use.
struct IORequest {
    uint32_t code = 0;
    ArchiveFile* file = nullptr;
    const char* name = nullptr;           // Open: the file's name
    const char* alternatePath = nullptr;  // Open: the plain-file layer opens this instead
    uint32_t openFlags = 0;               // Open: flags; span: the only-if-local flag; MD5 read: bit 0 no validation
    const BlockEntry* blockEntry = nullptr;  // Open of an archived file: the entry to copy
    ArchiveFile* lowerFile = nullptr;        // Open of the MD5 block stack: the file to validate
    uint32_t blockIndex = 0;              // Open: the file's block index
    void* buffer = nullptr;               // Read, Write: the caller's bytes
    MemoryBuffer* memory = nullptr;       // Open of the memory layer: the buffer to use
    const void* patchInfo = nullptr;      // Open of the delta stack: the patch information
    int64_t offset = 0;                   // Read, Write, SetSize, SetPosition; GetSize and span: in/out
    uint32_t length = 0;                  // Read: in/out; Write: in; span: in/out; MD5 stack Open: chunk size
    // Open of the plain-file layer: non-zero makes the file (as the open
    // flags say) with these permission bits, and a link in the last
    // component is refused, so that the descriptor made is the one kept.
    uint32_t createMode = 0;
    // Open of the plain-file layer: a descriptor of the file, opened and
    // made by the caller, which the layer takes instead of opening the name.
    int32_t descriptor = -1;
};

// Copies the table into a new top record above `*top` (which may be null):
// the old top moves into a new record below, flags are ORed, and the slots
// the table leaves empty shift their handlers one record up.
void PushIOLayer(IOLayer** top, const IOLayerTable& table);

// Calls the slot of the request's code in `self`; false when `self` is
// null or the slot is empty.
bool CallLayer(IOLayer* self, IORequest* request);

// Hands the request to the record below `self`.
inline bool PassDown(IOLayer* self, IORequest* request) { return CallLayer(self->next, request); }

// Sends the request down the file's stack; a file without a stack fails.
bool InvokeIO(ArchiveFile* file, IORequest* request);

}  // namespace Vellio
}  // namespace Valdrex
