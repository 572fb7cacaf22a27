// Waiting until a content stand-in was asked: a request under way reaches
// the server when its request thread gets to it, which a loaded machine
// delays, and requests side by side arrive in any order. The bound only
// ends a test whose request never comes.
#pragma once

#include "tools/standins/content_server.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace StreamingTest {

// Whether `server` was asked for `path` at least `count` times.
inline bool AwaitRequests(const Standins::ContentServer& server, const std::string& path, size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.RequestCount(path) < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace StreamingTest
