// The check of an archive's tables before it is written: a session writes
// its tables back (less the changes) and places new data behind the last
// stored file, so tables read from the wrong bytes (a header field off by a
// few bytes, a block table deciphered at the wrong place) would be kept as
// files and would put the new end of the archive anywhere. The tables of an
// archive opened for writing are used only when every one of these holds:
//   - each table the header names lies inside the file;
//   - each block that holds bytes or a file lies inside the archive (and
//     the archive inside its file);
//   - the stored MD5 of each table matches its bytes, where the header
//     carries one (version 3 and above; an MD5 of all zeros is none);
//   - where the header also names HET and BET tables, they load, the BET
//     holds the same entries as the block table and the HET names no block
//     that the hash table does not.
//
// Thread safety: the caller holds the archive's lock (the table load).
#pragma once

#include <cstdint>
#include <string>

namespace Valdrex {
namespace Vellio {

struct VellioArchive;
struct ArchiveHeader;

// True when the classic tables just loaded into `archive` (from header `h`,
// as derived) may be written back; else false with what does not check in
// `why`.
bool CheckTablesForWriting(VellioArchive* archive, const ArchiveHeader& h, std::string* why);

// Where the archive's bytes end: behind its header, every block that holds
// bytes or a file (chunk MD5s included) and every table that header `h`
// names. A close starts its special files and tables no further than
// there or the file's end.
uint64_t StoredDataEnd(const VellioArchive* archive, const ArchiveHeader& h);

}  // namespace Vellio
}  // namespace Valdrex
