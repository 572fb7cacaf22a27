// ReadBackVerifyLayer (stack flag 0x100, below IOAlignUnit): every write of
// whole 1 MiB units (only the file's last unit may be short) is read back
// from below and its adler32 (from 0) compared with that of the bytes the
// caller wrote; a misaligned write, a failed read-back or a mismatch fails
// the write. Nothing is retried here.
//
// Thread safety: per file, not locked.
#pragma once

#include "archive/io/io_layer.h"

namespace Valdrex {
namespace Vellio {

const IOLayerTable& ReadBackVerifyLayerTable();

}  // namespace Vellio
}  // namespace Valdrex
