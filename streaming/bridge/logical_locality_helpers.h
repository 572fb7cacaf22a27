// The three kinds of LocalityHelper (locality_helper.h): whether a logical
// range of a file is local, how many of its bytes are, and asking for the
// missing ones. A range counts the stored bytes behind it and the MD5s
// that cover them; a delta file counts its whole chain of patch bases
// (IsLogicalLocalHelper, MakeLogicalLocalHelper) or its own stored bytes
// (GetIsLogicalLocalAmountHelper), since a logical range of a delta has
// no place in its stored bytes.
//
// A compressed file's range is mapped through its sector table. When an
// asynchronous request finds the table not local yet, it asks for the
// table (and its MD5s) first and hands a copy of itself to a
// MakeLogicalLocalCallback, which maps the range once the table is there
// and asks for it then; should the mapping still fail (the sector checksum
// table, at the end of the stored bytes, is not local either), it asks for
// the file's whole stored span, which holds everything the read needs.
//
// Thread safety: a helper serves one call. MakeLogicalLocalCallback is
// completed on the thread that ends the table request (the storage thread,
// under the storage registry's lock, or the process thread); it maps the
// range and asks for it on a short-lived thread of its own ("Streaming
// Locality"), since mapping takes the sector reader's table lock, which a
// reader holds while it asks the registry.
#pragma once

#include "streaming/api/streaming_api.h"
#include "streaming/bridge/locality_helper.h"
#include "streaming/request/completion_callback.h"

#include <cstdint>
#include <memory>

namespace Valdrex {
namespace Streaming {

class IsLogicalLocalHelper : public LocalityHelper {
public:
    using LocalityHelper::LocalityHelper;

protected:
    bool OnDeltaFile() override;
    bool OnWholeFile() override;
    bool OnPastEnd() override;
    bool OnSpanFailure() override;
    bool OnRange() override;
};

class GetIsLogicalLocalAmountHelper : public LocalityHelper {
public:
    GetIsLogicalLocalAmountHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length, uint64_t* local,
                                  uint64_t* total);

protected:
    bool OnDeltaFile() override;
    bool OnWholeFile() override;
    bool OnPastEnd() override;
    bool OnRange() override;

private:
    uint64_t* m_local;
    uint64_t* m_total;
};

class MakeLogicalLocalHelper : public LocalityHelper {
public:
    // A synchronous helper maps spans reading what it needs (the sector
    // table is fetched on demand); `callback` serves an asynchronous one.
    MakeLogicalLocalHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length, bool synchronous,
                           StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue);

    // Holds the callback while it works and marks it failed when it fails.
    bool Run() override;

    // The asynchronous road once the sector table is local: maps the range
    // again (the whole stored span when that still fails) and asks for it.
    bool RequestAfterTable();

protected:
    bool OnDeltaFile() override;
    bool OnWholeFile() override;
    bool OnPastEnd() override;
    bool OnSpanFailure() override;
    bool OnRange() override;

private:
    bool m_synchronous;
    StreamingRequestStatus* m_status;
    CompletionCallback* m_callback;
    int32_t m_userValue;
    // The continuation's: the streamed path id of the archive's core file,
    // taken while the caller's handles were open (0: not streamed). Its
    // requests go by the id, since the caller may have closed the file and
    // the archive by the time they are made.
    uint32_t m_corePathId = 0;
};

// Completes the sector-table request of an asynchronous MakeLogicalLocalHelper:
// on success the helper asks for its range; `outer` (referenced) learns the
// end of the whole road once.
class MakeLogicalLocalCallback : public CompletionCallback {
public:
    MakeLogicalLocalCallback(std::unique_ptr<MakeLogicalLocalHelper> helper, CompletionCallback* outer);
    // On success the range is asked for from a thread of its own (see the
    // .cpp for why); either way `outer` is told and released, and this goes.
    void OnComplete() override;

private:
    static int32_t Continue(void* self);
    void Finish(bool success);

    std::unique_ptr<MakeLogicalLocalHelper> m_helper;
    CompletionCallback* m_outer;
};

}  // namespace Streaming
}  // namespace Valdrex
