// Where a partial file's chunks come from: a digest of what the manifest
// named for the file when its download began (its remote copy, size, file
// version, transport and servers; streaming/storage/file_source.h makes
// it). A stored file records it behind its bitfield, so that a later run
// resumes the file only from the same source: a package published again
// under the same name with other bytes, which neither the size nor the
// file version need tell apart, is started afresh instead of being
// completed with another package's bytes.
#pragma once

#include "core/hash/md5.h"

namespace Valdrex {
namespace Storage {

struct PartialSource {
    Hash::MD5Value digest{};
    bool known = false;  // false: nobody named one (the file records none)

    bool operator==(const PartialSource& other) const {
        return known == other.known && (!known || digest == other.digest);
    }
    bool operator!=(const PartialSource& other) const { return !(*this == other); }
};

}  // namespace Storage
}  // namespace Valdrex
