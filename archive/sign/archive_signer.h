// Signing an archive: the SHA-1 of its bytes from the header (position 0 of
// the file's stack) to its end, followed by an optional text, is signed
// with a private key and written as the signature block at the archive's
// end. For tools and tests: the program itself holds no private key and
// never signs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Vellio {

// The digest that authentication compares against; false when a read fails.
bool ComputeArchiveDigest(HVFILE file, uint64_t archiveEnd, const char* text, uint8_t digest[20]);

// `archiveEnd` counts from the header (the archive's size, not the file
// position VellioArchive::archiveEnd holds).
// Writes "NGIS" and the signature (modulusLength + 4 bytes) at archiveEnd
// through the file's stack and flushes. False, with nothing written, when a
// read fails or the key cannot sign (signature_block.h); false when the
// write fails.
bool SignArchiveFile(HVFILE file, uint64_t archiveEnd, const uint8_t* modulus, std::size_t modulusLength,
                     const uint8_t* privateExponent, std::size_t privateExponentLength, const char* text);

}  // namespace Vellio
}  // namespace Valdrex
