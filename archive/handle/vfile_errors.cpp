/*
 * Reports failures in two places: one atomic number shared by all threads, where the latest store
 * wins, and the core library's error chain, which also takes a formatted message. The query
 * functions search that chain, so a caller can decide by what an earlier call recorded.
 */
#include "archive/handle/vfile_errors.h"

#include "core/debug/error_chain_queries.h"
#include "core/error/error.h"
#include "core/string/format.h"

#include <atomic>
#include <cstdarg>

namespace {
std::atomic<uint32_t> g_lastError{0};
}  // namespace

uint32_t VFileGetLastError() { return g_lastError.load(); }
void VFileSetLastError(uint32_t error) { g_lastError.store(error); }

namespace Valdrex {
namespace Vellio {

void RecordArchiveError(int32_t code, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    String::VPrintf(message, sizeof message, format, args);
    va_end(args);
    RecordError(code, message, kArchiveComponent);
}

void FailArchive(uint32_t code, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    String::VPrintf(message, sizeof message, format, args);
    va_end(args);
    VFileSetLastError(code);
    RecordError(static_cast<int32_t>(code), message, kArchiveComponent);
}

void SetThreadErrorCode(int32_t code) { ErrorState::Current().code = code; }

bool ErrorChainHasSource(int32_t source) {
    // The callback does nothing because only the walk's own answer is wanted.
    return Debug::ForEachErrorOfComponent(source, [](const ErrorChain&) {});
}

bool ErrorChainHasRecord(int32_t code, int32_t source) {
    return Debug::ForEachErrorWithCodeAndComponent(code, source, [](const ErrorChain&) {});
}

bool ErrorChainHasRecordSince(int32_t depth, int32_t code, int32_t source) {
    // The loop stops at the first record that is not deeper than the mark: with depth 3, records 5
    // and 4 are compared and record 3 ends it.
    for (const ErrorChain* r = ErrorsSince(depth); r != nullptr && r->depth > depth; r = r->next) {
        if (r->code == code && r->source == source) return true;
    }
    return false;
}

}  // namespace Vellio
}  // namespace Valdrex
