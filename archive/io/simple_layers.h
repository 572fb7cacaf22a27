// The simple layers of the I/O stack: the plain disk file (over the core
// file API), the memory file, the base offset that shifts every position by
// the file's base offset, the serialising layer that gives each file a
// recursive mutex around its operations, the empty layer, and the default
// layer at the bottom of every stack.
#pragma once

#include "archive/io/io_layer.h"

namespace Valdrex {
namespace Vellio {

const IOLayerTable& DefaultLayerTable();
const IOLayerTable& PlainFileLayerTable();
const IOLayerTable& MemoryLayerTable();
const IOLayerTable& BaseOffsetLayerTable();
const IOLayerTable& SerializingLayerTable();
const IOLayerTable& EmptyLayerTable();

constexpr uint32_t kMemoryFileDefaultBytes = 32768;

}  // namespace Vellio
}  // namespace Valdrex
