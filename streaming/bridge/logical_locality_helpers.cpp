/*
 * Answers whether a logical range is local, counts its local bytes or requests it, with three
 * helpers built on the case split of LocalityHelper::Run. Their whole-file case becomes the stored
 * extent and goes on to OnRange, which prefers the archive's core file to the file's own. The
 * request helper has a second road: when an asynchronous span cannot be mapped, it requests the
 * sector table first, and MakeLogicalLocalCallback then lets a copy of the helper request the
 * range itself on another thread.
 */
#include "streaming/bridge/logical_locality_helpers.h"

#include "core/thread/thread.h"
#include "streaming/bridge/archive_file_locality.h"
#include "streaming/bridge/core_range_requests.h"
#include "streaming/bridge/old_version_base.h"

#include <algorithm>

namespace Valdrex {
namespace Streaming {

namespace {

// The own core file's range as the one range to ask for or count.
CoreRanges OwnRange(uint64_t offset, uint64_t length) {
    CoreRanges ranges;
    // A zero length gives an empty list, so no request for zero bytes is made.
    if (length > 0) ranges.range[ranges.count++] = {offset, length};
    return ranges;
}

}  // namespace

// IsLogicalLocalHelper

bool IsLogicalLocalHelper::OnDeltaFile() { return IsArchiveFileLocal(m_source->GetArchiveHandle(), m_source->GetName()) == 1; }

bool IsLogicalLocalHelper::OnWholeFile() {
    // Run picks this case only for offset 0, so just the length has to change from logical to
    // stored size.
    m_length = m_info.storedSize;
    return OnRange();
}

bool IsLogicalLocalHelper::OnPastEnd() { return true; }

bool IsLogicalLocalHelper::OnSpanFailure() { return false; }

bool IsLogicalLocalHelper::OnRange() {
    if (File::FileHandle* core = m_source->GetArchiveCoreFile()) {
        CoreRanges ranges;
        return CurrentRanges(&ranges) && AreCoreRangesLocal(core, ranges);
    }
    if (File::FileHandle* own = m_source->GetOwnCoreFile()) return AreCoreRangesLocal(own, OwnRange(m_offset, m_length));
    // With neither core file there is nothing that could be missing.
    return true;
}

// GetIsLogicalLocalAmountHelper

GetIsLogicalLocalAmountHelper::GetIsLogicalLocalAmountHelper(std::unique_ptr<Source> source, uint64_t offset,
                                                             uint64_t length, uint64_t* local, uint64_t* total)
    : LocalityHelper(std::move(source), offset, length), m_local(local), m_total(total) {}

// Counts the delta's own stored bytes without its patch bases, unlike the request helper, which
// follows the chain. The offset is reset because Run takes this case before it looks at the range.
bool GetIsLogicalLocalAmountHelper::OnDeltaFile() {
    m_offset = 0;
    m_length = m_info.storedSize;
    return OnRange();
}

bool GetIsLogicalLocalAmountHelper::OnWholeFile() {
    m_length = m_info.storedSize;
    return OnRange();
}

// Adds nothing and still succeeds. A failed mapping goes to the inherited OnSpanFailure instead,
// which returns false with both sums unchanged.
bool GetIsLogicalLocalAmountHelper::OnPastEnd() { return true; }

bool GetIsLogicalLocalAmountHelper::OnRange() {
    if (File::FileHandle* core = m_source->GetArchiveCoreFile()) {
        CoreRanges ranges;
        if (!CurrentRanges(&ranges)) return false;
        CountCoreRanges(core, ranges, m_local, m_total);
        return true;
    }
    CountCoreRanges(m_source->GetOwnCoreFile(), OwnRange(m_offset, m_length), m_local, m_total);
    return true;
}

// MakeLogicalLocalHelper

MakeLogicalLocalHelper::MakeLogicalLocalHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length,
                                               bool synchronous, StreamingRequestStatus* status,
                                               CompletionCallback* callback, int32_t userValue)
    : LocalityHelper(std::move(source), offset, length), m_synchronous(synchronous), m_status(status),
      m_callback(callback), m_userValue(userValue) {
    // A synchronous caller can wait, so the mapping may read a sector table that is not local yet.
    // Left at the default it would fail, and OnSpanFailure has no second try for synchronous
    // calls.
    if (synchronous) m_source->SetAsyncSpan(false);
}

bool MakeLogicalLocalHelper::Run() {
    // Held across the whole walk, so the callback cannot complete while hooks still use it. Where
    // no request was made, the Release below is what lets it complete, and a failure must be
    // marked before that.
    if (m_callback) m_callback->AddRef();
    const bool ok = LocalityHelper::Run();
    if (m_callback) {
        if (!ok) m_callback->MarkFailed();
        m_callback->Release();
    }
    return ok;
}

bool MakeLogicalLocalHelper::OnDeltaFile() {
    // The asynchronous chain copies the location and the name, so it may outlive this helper and
    // its source.
    return MakeLocationLocal(m_source->GetBlockEntry(), m_synchronous, m_source->GetName(), m_status, m_callback,
                             m_userValue, &NextDeltaBase);
}

bool MakeLogicalLocalHelper::OnWholeFile() {
    m_length = m_info.storedSize;
    return OnRange();
}

bool MakeLogicalLocalHelper::OnPastEnd() {
    // No request runs that could write the status, so it is cleared here.
    if (m_synchronous && m_status) m_status->status = 0;
    return true;  // an asynchronous callback learns of success when Run lets it go
}

bool MakeLogicalLocalHelper::OnRange() {
    // A path id is set only on the copy that goes on after the table request. The archive may have
    // been closed by then, so the id is used in place of the core file handle.
    if (m_corePathId != 0) {
        CoreRanges ranges;
        return CurrentRanges(&ranges) && RequestCoreRangesForPath(m_corePathId, ranges, m_callback, m_userValue);
    }
    if (File::FileHandle* core = m_source->GetArchiveCoreFile()) {
        CoreRanges ranges;
        if (!CurrentRanges(&ranges)) return false;
        return RequestCoreRanges(core, ranges, m_synchronous, m_status, m_callback, m_userValue);
    }
    if (File::FileHandle* own = m_source->GetOwnCoreFile())
        return RequestCoreRanges(own, OwnRange(m_offset, m_length), m_synchronous, m_status, m_callback, m_userValue);
    // The empty list still goes through RequestCoreRanges, so that a synchronous status is cleared
    // as on the other roads.
    return RequestCoreRanges(nullptr, CoreRanges{}, m_synchronous, m_status, m_callback, m_userValue);
}

bool MakeLogicalLocalHelper::OnSpanFailure() {
    File::FileHandle* core = m_source->GetArchiveCoreFile();
    // A synchronous mapping was already allowed to read missing data, so its failure is final.
    // Refusing size 0 also keeps fileSize - 1 below from wrapping.
    if (m_synchronous || !core || m_info.fileSize == 0) return false;
    // The sector offset table: N + 2 words for N sectors, with its MD5s,
    // just as the sector reader asks for it before it reads the table.
    // (A table longer than the stored bytes is cut to them, never overflowed.)
    const uint64_t stored = m_info.storedSize;
    // At least 1, so that the next line never divides by zero.
    const uint64_t sector = std::max<uint32_t>(m_source->GetSectorSize(), 1);
    // Rounds up without adding to the file size: 10000 bytes in sectors of 4096 give 9999 / 4096 +
    // 1 = 3.
    const uint64_t sectors = (m_info.fileSize - 1) / sector + 1;
    // For 3 sectors and 5000 stored bytes this is min(4 * 5, 5000) = 20. The test divides the
    // stored size and does not multiply the count, so a huge count cannot wrap.
    const uint64_t tableBytes = sectors > stored / 4 ? stored : std::min(4 * (sectors + 2), stored);
    CoreRanges ranges;
    if (!StoredRangeToCore(m_source->GetBlockEntry(), 0, tableBytes, &ranges)) return false;
    // Read before the next statement moves m_source away; from then on this helper must not use
    // its source.
    const uint32_t corePathId = m_source->GetBlockEntry().archivePathId;
    auto copy = std::make_unique<MakeLogicalLocalHelper>(std::move(m_source), m_offset, m_length, false, nullptr,
                                                         m_callback, m_userValue);
    copy->m_corePathId = corePathId;
    auto* next = new MakeLogicalLocalCallback(std::move(copy), m_callback);
    // The new callback has its own reference on the caller's, so the Release in Run does not
    // complete that one early. It deletes itself in Finish, also when the request is refused, and
    // so is not deleted here.
    return RequestCoreRanges(core, ranges, false, nullptr, next, m_userValue);
}

bool MakeLogicalLocalHelper::RequestAfterTable() {
    uint64_t offset = m_offset, length = m_length;
    // The mapping may fail again, as it still uses local data only. The whole stored extent is
    // then requested, which is more than needed but covers the range.
    if (m_source->GetPhysicalAddressSpan(&offset, &length)) {
        m_offset = offset;
        m_length = length;
    } else {
        m_offset = 0;
        m_length = m_info.storedSize;
    }
    return OnRange();
}

// MakeLogicalLocalCallback

MakeLogicalLocalCallback::MakeLogicalLocalCallback(std::unique_ptr<MakeLogicalLocalHelper> helper,
                                                   CompletionCallback* outer)
    : m_helper(std::move(helper)), m_outer(outer) {
    // Keeps the caller's callback open between the end of the table request and the requests for
    // the range; Finish gives it back.
    if (m_outer) m_outer->AddRef();
}

// Once the thread has started, it owns this object and may already have deleted it, so nothing
// here may touch a member afterwards.
void MakeLogicalLocalCallback::OnComplete() {
    // Not on this thread: it may be the storage thread holding the storage
    // registry's lock, and mapping the span takes the sector reader's table
    // lock, which a reader holds while it asks the registry what is local.
    if (!Succeeded() || !Thread::StartDetached(&MakeLogicalLocalCallback::Continue, this, "Streaming Locality"))
        Finish(false);
}

int32_t MakeLogicalLocalCallback::Continue(void* self) {
    auto* callback = static_cast<MakeLogicalLocalCallback*>(self);
    // The argument is evaluated first, so the helper is alive while it makes its requests. Finish
    // then deletes the callback, which must not be used again.
    callback->Finish(callback->m_helper->RequestAfterTable());
    return 0;
}

void MakeLogicalLocalCallback::Finish(bool success) {
    // Copied to a local because the member is gone after the delete.
    CompletionCallback* outer = m_outer;
    // The helper (and the file it holds) goes before the caller can learn
    // that the road has ended.
    delete this;
    if (outer) {
        if (!success) outer->MarkFailed();
        outer->Release();
    }
}

}  // namespace Streaming
}  // namespace Valdrex
