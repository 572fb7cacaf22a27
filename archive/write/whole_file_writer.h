// The writers of files stored whole (no compression bits in the block
// flags, or opened raw): VellioReadWriteHandler writes a new file
// sequentially and finds it a place in the archive at its first write;
// VellioInPlaceReadWriteHandler rewrites a file in one write at offset 0.
//
// A file is marked complete (block flag 0x80000000) only when every byte
// arrived and no write failed; a failed write's length still counts as
// written, so the next write starts after it. Apart from the allocator's
// space mutex the writers take no lock; the block entry is stored back into
// the archive's table without one (the archive's writers are serialised by
// its callers).
#pragma once

#include <cstdint>

#include "archive/read/io_handler.h"

namespace System_Vellio {

// Block index of a file without an entry to reload or store.
constexpr uint32_t kNoBlockEntry = 0xFFFFFFFEu;
// Base offset of a new file that has no place in the archive yet (its entry
// position is all ones); other negative bases are real (the user-data block
// lies before the header).
constexpr int64_t kNoPlace = -1;

class VellioReadWriteHandler : public VellioReadHandler {
public:
    using VellioReadHandler::VellioReadHandler;

    bool WriteData(const void* buffer, int64_t offset, uint32_t length) override;
    bool Flush() override;
    void SetTargetSize(int64_t size) override { m_targetSize = size; }

    uint32_t bytesWritten() const { return m_written; }

protected:
    // Writes through the source and counts the bytes; marks the file
    // complete when its last byte arrived and nothing failed.
    bool WriteAndCount(const void* buffer, int64_t offset, uint32_t length);
    void StoreEntry();
    bool HasPlace() const { return m_baseOffset != kNoPlace; }

    uint32_t m_written = 0;
    int64_t m_targetSize = 0;
    bool m_failed = false;
};

class VellioInPlaceReadWriteHandler : public VellioReadWriteHandler {
public:
    using VellioReadWriteHandler::VellioReadWriteHandler;

    bool WriteData(const void* buffer, int64_t offset, uint32_t length) override;
    bool Flush() override { return true; }
};

}  // namespace System_Vellio
