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

// The first step of every base layer's Open: unless the request reopens,
// the file takes the request's block entry, index and name, starts at 0
// and takes its references on the archive (and on its owner archive, when
// that is another one); then it keeps the request's open flags. False when
// the file has no archive or the owner archive is gone.
bool AdoptOpenRequest(IORequest* request);

}  // namespace Vellio
}  // namespace Valdrex
