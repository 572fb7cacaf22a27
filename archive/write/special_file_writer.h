// Writing the special files of an archive at close: "(listfile)", every
// listed name in order (by name without regard to case, then by block
// index), each line ending "\r\n"; and "(attributes)":
//
//   offset  size          field
//   0       4             version 100
//   4       4             kinds present: 1 CRC32, 2 file time, 4 MD5, 8 delta
//   8       4 x n         CRC32 per block (kind 1)
//   then    8 x n         file time per block, FILETIME form (kind 2)
//   then    16 x n        MD5 per block (kind 4)
//   then    (n - 1 + 7)/8 delta bit of blocks 0 to n - 2 (kind 8)
//
// n counts the attributes file's own block, whose entry is zero; absent
// kinds are left out, and with no kind present no file is written.
#pragma once

#include <string>
#include <vector>

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

// Sorts the name list and answers the listfile text of every listed name.
std::string ListfileText(VellioArchive* archive);
// The names of a listfile text as the writer made it.
std::vector<std::string> ListfileNames(const std::string& text);

bool WriteListfile(VellioArchive* archive, const std::string& text);
bool WriteAttributeFile(VellioArchive* archive);

}  // namespace Vellio
}  // namespace Valdrex
