/*
 * Filters argv into a local list, then puts it in place under the mutex that readers also take.
 * Arguments returns a copy, so callers hold no reference into the shared list.
 */
#include "platform/arguments.h"

#include <mutex>

namespace Platform {

namespace {

std::mutex& ArgumentsMutex() {
    static std::mutex* m = new std::mutex;  // outlives every static destructor
    return *m;
}

std::vector<std::string>& Captured() {
    static std::vector<std::string>* args = new std::vector<std::string>;
    return *args;
}

}  // namespace

void CaptureArguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 0; argv != nullptr && i < argc; ++i) {
        if (argv[i] == nullptr) break;
        const std::string arg = argv[i];
        // Compares at most five characters, so a shorter argument such as "-p" is kept.
        if (arg.compare(0, 5, "-psn_") == 0) continue;
        args.push_back(arg);
    }
    std::lock_guard<std::mutex> lock(ArgumentsMutex());
    Captured() = std::move(args);
}

std::vector<std::string> Arguments() {
    std::lock_guard<std::mutex> lock(ArgumentsMutex());
    return Captured();
}

}  // namespace Platform
