/*
 * Finds room for files stored whole and writes them there. The first write of a file without a
 * place gets a position from the space allocator and gives it to the block entry and the chunk
 * validation; the bytes then pass through WriteAndCount, which completes the entry once the count
 * reaches the file size. Flush settles a sequential file that ended short. The handlers change the
 * owner's copy of the entry, and StoreEntry carries it to the archive's table.
 */
#include "archive/write/whole_file_writer.h"

#include "archive/handle/vellio_archive.h"
#include "archive/io/archive_file.h"
#include "archive/table/archive_tables.h"
#include "archive/verify/block_validation.h"
#include "archive/verify/md5_block_layer.h"
#include "archive/write/space_allocator.h"

#include <algorithm>
#include <mutex>

namespace System_Vellio {

using namespace Valdrex::Vellio;

void VellioReadWriteHandler::StoreEntry() {
    if (m_owner->archive != nullptr && m_owner->blockIndex != kNoBlockEntry) {
        std::lock_guard<Valdrex::Lock::RMutex> lock(m_owner->archive->entryMutex);
        SetBlockEntry(m_owner->archive, m_owner->blockIndex, m_owner->entry);
    }
}

bool VellioReadWriteHandler::WriteAndCount(const void* buffer, int64_t offset, uint32_t length) {
    const bool ok = IOHandler::WriteData(buffer, offset, length);
    m_written += length;
    if (!ok) {
        m_failed = true;
    }
    BlockEntry& e = m_owner->entry;
    // With a file size of 100, writes of 60 and 40 bytes complete the entry on the second one.
    // After a failure the sizes are still stored, but this step does not set the exists flag.
    if (m_written >= e.fileSize) {
        e.storedSize = m_written;
        if (!m_failed) {
            e.flags |= BLOCK_FLAG_EXISTS;
        }
        StoreEntry();
    }
    return ok;
}

bool VellioReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t length) {
    BlockEntry& e = m_owner->entry;
    // Writes must be strictly sequential, each starting where the count stands, and may not run
    // past the larger of the two sizes.
    if (offset != static_cast<int64_t>(m_written) ||
        static_cast<uint64_t>(offset) + length > std::max(e.storedSize, e.fileSize)) {
        return false;
    }
    VellioArchive* archive = m_owner->archive;
    if (!HasPlace()) {
        if (archive == nullptr) {
            return false;
        }
        // The table's flags and stored size replace the owner's copy before room is requested,
        // because the stored size decides how much is asked for.
        if (m_owner->blockIndex != kNoBlockEntry) {
            std::unique_lock<Valdrex::Lock::RMutex> lock(archive->entryMutex);
            const BlockEntry stored = GetBlockEntry(archive, m_owner->blockIndex);
            lock.unlock();
            e.flags = stored.flags;
            e.storedSize = stored.storedSize;
        }
        const uint64_t want = e.storedSize != 0 ? e.storedSize : e.fileSize;
        const uint64_t position = AllocateSpace(archive, want, true, false);
        m_baseOffset = static_cast<int64_t>(position);
        e.position = position;
        // The validation has a base offset of its own, so it must learn the place before the first
        // byte is written.
        SetBlockValidationOffset(BlockValidationOf(m_owner), m_baseOffset);
        StoreEntry();
    }
    return WriteAndCount(buffer, offset, length);
}

bool VellioReadWriteHandler::Flush() {
    BlockEntry& e = m_owner->entry;
    if (m_written == 0) {
        if (HasPlace()) {
            return true;  // an existing file opened for writing and left alone
        }
        // Nothing arrived: an empty file is complete as it is; a larger one
        // becomes empty rather than a complete file without bytes.
        e.position = 0;
        if (!HasPlace() && !m_failed) {
            e.fileSize = 0;
            e.storedSize = 0;
            e.flags |= BLOCK_FLAG_EXISTS;
        }
        StoreEntry();
        return true;
    }
    // Without a target size, the file size decides whether everything arrived.
    if ((m_targetSize != 0 && static_cast<int64_t>(m_written) >= m_targetSize) ||
        (m_targetSize == 0 && m_written == e.fileSize)) {
        return true;
    }
    // Must run before the sizes change below, as the old file size is passed as the reserved
    // amount: 60 bytes written of 100 give reserved 100 and used 60, and both sizes then become
    // 60.
    if (m_owner->archive != nullptr && HasPlace()) {
        TrimAllocation(m_owner->archive, e.position, e.fileSize, m_written, false);
    }
    if (m_written != e.storedSize) {
        e.fileSize = m_written;
        e.storedSize = m_written;
        if (!m_failed) {
            e.flags |= BLOCK_FLAG_EXISTS;
        }
        StoreEntry();
    }
    return !m_failed;
}

bool VellioInPlaceReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t length) {
    BlockEntry& e = m_owner->entry;
    // A rewrite is a single write from offset 0, no longer than the current file size; once bytes
    // are counted, another is refused.
    if (offset != 0 || m_written != 0 || length > e.fileSize) {
        return false;
    }
    if (HasPlace() && length > e.storedSize) {
        return false;  // the old place cannot hold it
    }
    // Both sizes are set before writing so that this one write reaches the file size in
    // WriteAndCount, which then stores the entry.
    e.storedSize = length;
    e.fileSize = length;
    if (!HasPlace()) {
        if (m_owner->archive == nullptr) {
            return false;
        }
        const uint64_t position = AllocateSpace(m_owner->archive, length, false, false);
        m_baseOffset = static_cast<int64_t>(position);
        e.position = position;
        SetBlockValidationOffset(BlockValidationOf(m_owner), m_baseOffset);
        StoreEntry();
    }
    // The chunk MD5s now cover the new length and follow the new data.
    RestartBlockValidation(BlockValidationOf(m_owner), length);
    return WriteAndCount(buffer, offset, length);
}

}  // namespace System_Vellio
