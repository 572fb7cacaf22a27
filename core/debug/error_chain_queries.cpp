/*
 * Walks the calling thread's error chain and picks out records with a predicate. The public
 * functions differ in that predicate and in what becomes of a match: Visit hands it to a callback,
 * while Collect runs Visit with a callback that stores the record's address. No record is copied,
 * so collected pointers stay usable just as long as the chain keeps those records.
 */
#include "core/debug/error_chain_queries.h"

namespace Valdrex {
namespace Debug {
namespace {

// An empty visit function is allowed: the answer still tells whether a record matched. The next
// link is read after the callback returns, so a callback must not free its record.
bool Visit(const std::function<bool(const ErrorChain&)>& match, const ErrorChainVisitor& visit) {
    bool any = false;
    for (const ErrorChain* record = ErrorState::Current().chain; record != nullptr; record = record->next) {
        if (!match(*record)) continue;
        any = true;
        if (visit) visit(*record);
    }
    return any;
}

// Matches are appended without clearing the vector first; a null out still gets the answer.
bool Collect(const std::function<bool(const ErrorChain&)>& match, std::vector<const ErrorChain*>* out) {
    return Visit(match, [out](const ErrorChain& record) {
        if (out != nullptr) out->push_back(&record);
    });
}

}  // namespace

void SetErrorChainRecording(bool on) {
    SetErrorRecording(on);
}

bool ForEachErrorWithCode(int32_t code, const ErrorChainVisitor& visit) {
    return Visit([code](const ErrorChain& r) { return r.code == code; }, visit);
}

bool ForEachErrorWithCodeAndComponent(int32_t code, int32_t component, const ErrorChainVisitor& visit) {
    return Visit([=](const ErrorChain& r) { return r.code == code && r.source == component; }, visit);
}

bool ForEachErrorOfComponent(int32_t component, const ErrorChainVisitor& visit) {
    return Visit([component](const ErrorChain& r) { return r.source == component; }, visit);
}

bool FindErrorsWithCode(int32_t code, std::vector<const ErrorChain*>* out) {
    return Collect([code](const ErrorChain& r) { return r.code == code; }, out);
}

bool FindErrorsWithCodeAndComponent(int32_t code, int32_t component, std::vector<const ErrorChain*>* out) {
    return Collect([=](const ErrorChain& r) { return r.code == code && r.source == component; }, out);
}

bool FindErrorsOfComponent(int32_t component, std::vector<const ErrorChain*>* out) {
    return Collect([component](const ErrorChain& r) { return r.source == component; }, out);
}

ErrorChain* PushError(int32_t code, const char* message, int32_t component) {
    return RecordError(code, message, component);
}

}  // namespace Debug
}  // namespace Valdrex
