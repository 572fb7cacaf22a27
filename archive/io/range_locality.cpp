/*
 * Forwards locality questions to the installed implementation through one atomic pointer. Each
 * function loads the pointer once, so the null check and the call use the same object even if
 * another is installed meanwhile. Installing does not delete the previous object; it goes back to
 * the caller.
 */
#include "archive/io/range_locality.h"

#include <atomic>

namespace Valdrex {
namespace Vellio {

namespace {
std::atomic<RangeLocality*> g_locality{nullptr};
}  // namespace

int RangeLocality::IsDeltaChainPresent(HVARCHIVE, const char*) { return kChainNotJudged; }

RangeLocality* SetRangeLocality(RangeLocality* locality) { return g_locality.exchange(locality); }

bool IsFileStreamed(File::FileHandle* coreFile) {
    RangeLocality* l = g_locality.load();
    return l != nullptr && coreFile != nullptr && l->IsStreamed(coreFile);
}

// Without an implementation or a core file the answer is true, the reverse of the other queries,
// so that reads of ordinary files do not wait for streaming.
bool IsFileRangePresent(File::FileHandle* coreFile, uint64_t offset, uint64_t length) {
    RangeLocality* l = g_locality.load();
    return l == nullptr || coreFile == nullptr || l->IsRangePresent(coreFile, offset, length);
}

bool MarkFileRangeMissing(File::FileHandle* coreFile, uint64_t offset, uint64_t length) {
    RangeLocality* l = g_locality.load();
    return l != nullptr && coreFile != nullptr && l->MarkRangeMissing(coreFile, offset, length);
}

int IsDeltaFileChainPresent(HVARCHIVE archive, const char* name) {
    RangeLocality* l = g_locality.load();
    return l != nullptr && name != nullptr ? l->IsDeltaChainPresent(archive, name) : kChainNotJudged;
}

}  // namespace Vellio
}  // namespace Valdrex
