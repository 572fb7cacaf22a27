// Queries over the calling thread's error chain (core/error/error.h):
// recording on or off, and finding records by code, by code and component
// number, or by component number, either calling a function for each match
// (newest first) or collecting them. Each answers whether any matched.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/error/error.h"

namespace Valdrex {
namespace Debug {

using ErrorChainVisitor = std::function<void(const ErrorChain& record)>;

void SetErrorChainRecording(bool on);

bool ForEachErrorWithCode(int32_t code, const ErrorChainVisitor& visit);
bool ForEachErrorWithCodeAndComponent(int32_t code, int32_t component, const ErrorChainVisitor& visit);
bool ForEachErrorOfComponent(int32_t component, const ErrorChainVisitor& visit);

bool FindErrorsWithCode(int32_t code, std::vector<const ErrorChain*>* out);
bool FindErrorsWithCodeAndComponent(int32_t code, int32_t component, std::vector<const ErrorChain*>* out);
bool FindErrorsOfComponent(int32_t component, std::vector<const ErrorChain*>* out);

// Pushes a record onto the calling thread's chain (RecordError).
ErrorChain* PushError(int32_t code, const char* message, int32_t component);

}  // namespace Debug
}  // namespace Valdrex
