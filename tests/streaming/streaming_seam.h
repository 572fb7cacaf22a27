// The run-control seam for streaming tests: waits and time-outs at a
// hundredth, sleeps recorded instead of slept, random numbers scripted
// (the values repeat in a cycle). Also clears the calling thread's error
// chain, frees the global manifest and resets the transport settings.
#pragma once

#include "core/error/error.h"
#include "core/util/run_control.h"
#include "streaming/manifest/manifest_info.h"
#include "streaming/transport/transport_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace StreamingTest {

// Bytes of a pattern that shows any misplaced byte.
inline std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return data;
}

struct SeamState {
    std::mutex mutex;
    std::vector<uint32_t> sleeps;
    std::vector<int> randoms{0};
    size_t next = 0;
};

inline SeamState& State() {
    static SeamState state;
    return state;
}

inline void RecordSleep(uint32_t ms) {
    std::lock_guard<std::mutex> hold(State().mutex);
    State().sleeps.push_back(ms);
}

inline int ScriptedRandom() {
    std::lock_guard<std::mutex> hold(State().mutex);
    const int value = State().randoms[State().next % State().randoms.size()];
    ++State().next;
    return value;
}

class SeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> hold(State().mutex);
            State().sleeps.clear();
            State().randoms = {0};
            State().next = 0;
        }
        Valdrex::RunControl::Seam seam;
        seam.sleepMs = &RecordSleep;
        seam.random = &ScriptedRandom;
        seam.timeoutScale = 0.01;
        Valdrex::RunControl::SetSeamForTesting(seam);
        Valdrex::ErrorState::SetChain(nullptr);
        Valdrex::Streaming::Transport::SetTransportRequestTimeout(10000);
        Valdrex::Streaming::Transport::SetTransportSynchronous(false);
        Valdrex::Streaming::Transport::SetTransportCookie("", "");
        Valdrex::Streaming::Transport::SetDownloadsDisabled(false);
    }
    // Time-outs at their real length (a minute for a request), so that only
    // a quit or an abandon ends a request to a silent server.
    void UseRealTimeouts() {
        Valdrex::RunControl::Seam seam;
        seam.sleepMs = &RecordSleep;
        Valdrex::RunControl::SetSeamForTesting(seam);
        Valdrex::Streaming::Transport::SetTransportRequestTimeout(60000);
    }
    void TearDown() override {
        Valdrex::Streaming::FreeManifestInfo();
        Valdrex::RunControl::ResetSeamForTesting();
        Valdrex::ErrorState::SetChain(nullptr);
    }

    static void SetRandoms(std::vector<int> values) {
        std::lock_guard<std::mutex> hold(State().mutex);
        State().randoms = std::move(values);
        State().next = 0;
    }
    static std::vector<uint32_t> Sleeps() {
        std::lock_guard<std::mutex> hold(State().mutex);
        return State().sleeps;
    }
    // The calling thread's error chain text ("" when empty).
    static std::string Errors() {
        const Valdrex::ErrorChain* chain = Valdrex::ErrorState::Current().chain;
        return chain ? chain->text : std::string();
    }
};

}  // namespace StreamingTest
