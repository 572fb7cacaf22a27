/*
 * Derives the cipher key of a stored file from its base name, so the directory part has no
 * influence on the key.
 */
#include "archive/crypt/file_key.h"

#include "archive/crypt/name_hash.h"
#include "archive/table/block_entry.h"

namespace Valdrex {
namespace Vellio {

const char* BaseName(const char* name) {
    if (name == nullptr) {
        return "";
    }
    const char* base = name;
    // Both separators count, so "a\b/c.txt" gives "c.txt" and "a/" gives an empty string; the
    // result points into name and lives no longer than it.
    for (const char* p = name; *p != 0; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

uint32_t FileKey(const char* storedName, uint32_t blockFlags, uint64_t blockPosition,
                 uint64_t headerOffset, uint64_t fileSize) {
    uint32_t key = HashName(BaseName(storedName), HASH_TYPE_FILE_KEY);
    if ((blockFlags & BLOCK_FLAG_KEY_ADJUSTED) != 0) {
        key = (key + static_cast<uint32_t>(blockPosition) - static_cast<uint32_t>(headerOffset)) ^
              static_cast<uint32_t>(fileSize);
    }
    return key;
}

}  // namespace Vellio
}  // namespace Valdrex
