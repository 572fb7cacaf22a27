// The state of an open delta file (a file stored as a patch against an
// older version of itself in a lower-priority archive), kept in the
// ArchiveFile while it lives on the delta stack: the sizes and MD5s of its
// patch, the base file once opened, and the patched result once built.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/io/archive_file.h"
#include "core/hash/md5.h"

namespace Valdrex {
namespace Vellio {

struct DeltaState {
    uint32_t deltaSize = 0;
    uint64_t targetSize = 0;
    bool headerSeen = false;
    std::vector<uint8_t> applied;  // the patched result, made on the first partial read
    bool appliedValid = false;
    ArchiveFile* file = nullptr;
    HVFILE base = nullptr;  // opened on demand
    int64_t headerOffset = -1;
    uint32_t sizeBefore = 0;
    uint32_t sizeAfter = 0;
    uint8_t sourceMD5[16] = {};
    uint8_t targetMD5[16] = {};
    uint8_t patchMD5[16] = {};
    // Writing: the MD5 of the patch data written and the space reserved.
    Hash::MD5Context written{};
    uint64_t reserved = 0;
};

inline DeltaState* DeltaOf(const ArchiveFile* file) {
    return file != nullptr ? static_cast<DeltaState*>(file->deltaState) : nullptr;
}

// The open base of a delta file, or null (not a delta file, or no base).
inline ArchiveFile* DeltaBaseFile(const ArchiveFile* file) {
    const DeltaState* d = DeltaOf(file);
    return d != nullptr && d->base != nullptr ? d->base->file : nullptr;
}

}  // namespace Vellio
}  // namespace Valdrex
