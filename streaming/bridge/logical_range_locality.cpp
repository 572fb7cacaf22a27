/*
 * Turns a name or an open file into a source object and hands it to a locality helper made for
 * that one call, whose Run gives the result. When no source can be made the functions return false
 * without running a helper, so counters and status are left as the caller set them. The two
 * request functions then also settle the callback of an asynchronous call themselves.
 */
#include "streaming/bridge/logical_range_locality.h"

#include "streaming/bridge/core_range_requests.h"
#include "streaming/bridge/logical_locality_helpers.h"

#include <memory>

namespace Valdrex {
namespace Streaming {

namespace {

std::unique_ptr<LocalityHelper::PathSource> FindSource(HVARCHIVE archive, const char* name) {
    // The constructor does the lookup. A failed one becomes null here, so callers test a single
    // pointer and a helper is not given a source without a file.
    auto source = std::make_unique<LocalityHelper::PathSource>(archive, name);
    if (!source->Found()) return nullptr;
    return source;
}

std::unique_ptr<LocalityHelper::HVFileSource> OpenSource(HVFILE file) {
    // A non-null HVFILE may still have no inner file; both are checked before the source is built.
    if (!file || !file->file) return nullptr;
    return std::make_unique<LocalityHelper::HVFileSource>(file);
}

}  // namespace

bool IsLogicalRangeLocal(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length) {
    auto source = FindSource(archive, name);
    if (!source) return false;
    return IsLogicalLocalHelper(std::move(source), offset, length).Run();
}

bool GetLogicalLocalAmount(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length, uint64_t* local,
                           uint64_t* total) {
    auto source = FindSource(archive, name);
    if (!source) return false;
    return GetIsLogicalLocalAmountHelper(std::move(source), offset, length, local, total).Run();
}

bool GetOpenFileLogicalLocalAmount(HVFILE file, uint64_t offset, uint64_t length, uint64_t* local, uint64_t* total) {
    auto source = OpenSource(file);
    if (!source) return false;
    return GetIsLogicalLocalAmountHelper(std::move(source), offset, length, local, total).Run();
}

bool MakeLogicalRangeLocal(HVARCHIVE archive, const char* name, uint64_t offset, uint64_t length, bool synchronous,
                           StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue) {
    auto source = FindSource(archive, name);
    if (!source) {
        // There is no helper yet to report the failure, so the callback is told here. A
        // synchronous caller learns it from the return value alone.
        if (!synchronous) TellCallback(callback, false);
        return false;
    }
    return MakeLogicalLocalHelper(std::move(source), offset, length, synchronous, status, callback, userValue).Run();
}

bool MakeOpenFileLogicalRangeLocal(HVFILE file, uint64_t offset, uint64_t length, bool synchronous,
                                   StreamingRequestStatus* status, CompletionCallback* callback, int32_t userValue) {
    auto source = OpenSource(file);
    if (!source) {
        if (!synchronous) TellCallback(callback, false);
        return false;
    }
    return MakeLogicalLocalHelper(std::move(source), offset, length, synchronous, status, callback, userValue).Run();
}

}  // namespace Streaming
}  // namespace Valdrex
