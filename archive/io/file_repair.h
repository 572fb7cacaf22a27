// The repair primitive on a file's stored bytes: MarkFileForRepair marks the
// file's whole stored range (its MD5 table after the data included) as not
// present in the streamed data file under the archive, so that streaming
// fetches it again, and writes one line to "Logs/repair-on-demand.log".
#pragma once

#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

// The repair log, through channel 0 of the core log.
void WriteRepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
constexpr const char* kRepairLogName = "Logs/repair-on-demand.log";

// False when the data file has no core file, the archive cannot be taken
// or the range cannot be marked (the file is not streamed).
bool MarkFileForRepair(HVFILE file);

}  // namespace Vellio
}  // namespace Valdrex
