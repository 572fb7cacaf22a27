// Whether a write-cache backup found beside an archive may be written back
// into it. A backup carries no key: its MD5 and the record of its archive
// file can be made by anyone who can read the archive, so what a restore
// relies on is who could have written the backup. Only someone who may
// write the archive itself may have: the backup is trusted when
//
//   - it is a regular file (no link) with one name, owned by the archive
//     file's owner or by root;
//   - a group or everyone may write it only where the archive's own mode
//     lets that group (the archive's, with group write) or everyone write
//     the archive;
//   - its folder, which could replace it, belongs to the archive's owner or
//     root and lets a group or everyone write only as the archive's mode
//     does; a folder with the sticky bit is excepted from that, since there
//     nobody may replace what another owns.
//
// An untrusted backup is left where it is, never applied (nor deleted: it
// is not ours), and the restore logs why.
//
// Thread safety: a pure function of what it is given.
#pragma once

#include <sys/types.h>

#include <string>

namespace Valdrex {
namespace Vellio {

// What the rule looks at of a file or folder, as stat reports it.
struct OwnerFacts {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;  // type and permission bits
    nlink_t links = 1;
};

// Empty when the backup may be applied to the archive; otherwise why not.
std::string BackupTrustProblem(const OwnerFacts& archive, const OwnerFacts& backup, const OwnerFacts& folder);

}  // namespace Vellio
}  // namespace Valdrex
