// The three process-wide callbacks of repair on demand, installed together
// (each may be null) and called on the thread that repairs:
//
//   detected  "Section_corrupted" or "MD5block_corrupted", position, length
//   failed    tag, position, length, reason ("make_remote_error",
//             "read_error", "read_data_error", "read_md5_error",
//             "read_file_error", "open_file_error", "delete_file_error")
//   repaired  a tag or "MD5block_repaired", position, length
//
// Tags name what was repaired: "S-A-<archive>;F-<file>;" a section,
// "M-A-...;F-...;" an MD5 block, "A-...;F-...;" a cache file. For MD5
// blocks the position is the block number.
//
// Thread safety: the functions are atomics; install them before archives
// are opened.
#pragma once

#include <cstdint>
#include <string>

namespace Valdrex {
namespace Vellio {

struct ArchiveFile;

using RepairDetectedCallback = void (*)(const char* text, int64_t position, uint32_t length);
using RepairFailedCallback = void (*)(const char* tag, int64_t position, uint32_t length, const char* reason);
using RepairRepairedCallback = void (*)(const char* text, int64_t position, uint32_t length);

void NotifyRepairDetected(const char* text, int64_t position, uint32_t length);
void NotifyRepairFailed(const char* tag, int64_t position, uint32_t length, const char* reason);
void NotifyRepaired(const char* text, int64_t position, uint32_t length);

// "<kind>A-<archive path>;F-<file name>;" in at most 1024 bytes; kind is
// "S-", "M-" or "".
std::string RepairTag(const char* kind, const ArchiveFile* file);

}  // namespace Vellio
}  // namespace Valdrex

void VFileSetRepairCallbacks(Valdrex::Vellio::RepairDetectedCallback detected,
                             Valdrex::Vellio::RepairFailedCallback failed,
                             Valdrex::Vellio::RepairRepairedCallback repaired);
