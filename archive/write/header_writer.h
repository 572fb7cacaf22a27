// Writing an archive's header from the in-memory copy: magic, header size
// of the version (32, 44, 208, else 68), the 32-bit archive size (the low
// half of the 64-bit one), the sector shift of the sector size and, from
// version 2 on, the MD5 of bytes 0 to 191 in bytes 192 to 207; the
// header-size bytes go to position 0 of the archive through its file.
#pragma once

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

// False when the archive has no file or the write fails.
bool WriteArchiveHeader(VellioArchive* archive);

}  // namespace Vellio
}  // namespace Valdrex
