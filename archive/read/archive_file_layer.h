// ArchiveFileLayer, the base layer of files stored in an archive (stack
// flag 0x2): at Open it copies the file's block entry, takes references on
// the archive, and builds the file's I/O handler (io_handler.h) and error
// handler (error_handler.h); Read clamps the request to the file and reads
// through the file's read hook, handing failures to the error handler.
#pragma once

#include "archive/io/io_layer.h"

namespace Valdrex {
namespace Vellio {

const IOLayerTable& ArchiveFileLayerTable();

}  // namespace Vellio
}  // namespace Valdrex
