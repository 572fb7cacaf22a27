// The streaming layer's own open-file records: a core FileHandle whose
// `extension` points at a StreamingRecord (the handle's path copy, its
// storage entry, path id and open count). Handles of other layers carry no
// such record; that is how every handler tells its own handles apart.
#pragma once

#include "core/file/file_types.h"
#include "streaming/storage/storage_entry.h"

#include <cstdint>
#include <string>

namespace Valdrex {
namespace Streaming {

struct StreamingRecord : File::HandleExtension {
    static constexpr uint32_t kMagic = 0x4D525453;  // "STRM"
    uint32_t magic = kMagic;
    Storage::StorageEntryRef entry;
    uint32_t pathId = 0;
    int32_t openCount = 0;
    std::string path;
};

// The record of a streaming handle, else null.
StreamingRecord* StreamingRecordOf(File::FileHandle* handle);
// The path id of a streaming handle; 0 for any other handle.
uint32_t PathIdOfHandle(File::FileHandle* handle);
bool IsStreamedHandle(File::FileHandle* handle);

}  // namespace Streaming
}  // namespace Valdrex
