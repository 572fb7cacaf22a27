// The "Analytics" worker: queue order, draining at shutdown, and the bound
// that keeps a silent intake from holding up the exit.
#include "analytics/request/event_processor.h"

#include "core/thread/thread.h"
#include "tools/standins/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using hcq::analytics::AnalyticsEventProcessor;
using hcq::analytics::TransferLimits;

// A gate the first job waits at, so that later jobs stay queued.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool reached = false;

    void WaitOpen() {
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void WaitReached() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return reached; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(AnalyticsEventProcessor, RunsJobsInOrderOnTheAnalyticsThread) {
    std::vector<std::string> ran;  // written by the worker only, read after it ended
    {
        AnalyticsEventProcessor processor;
        ASSERT_TRUE(processor.HasWorker());
        for (int i = 0; i < 5; ++i) {
            processor.Enqueue([&ran, i] { ran.push_back(std::string(Valdrex::Thread::GetName()) + std::to_string(i)); });
        }
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"Analytics0", "Analytics1", "Analytics2", "Analytics3", "Analytics4"}));
}

TEST(AnalyticsEventProcessor, DestructorRunsEveryQueuedJobFirst) {
    Gate gate;
    int ran = 0;
    std::thread opener;
    {
        AnalyticsEventProcessor processor;
        processor.Enqueue([&gate] { gate.WaitOpen(); });
        for (int i = 0; i < 3; ++i) processor.Enqueue([&ran] { ++ran; });
        gate.WaitReached();
        // Opened only once the destructor has begun to wait.
        opener = std::thread([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.Open();
        });
    }
    opener.join();
    EXPECT_EQ(ran, 3);
}

TEST(AnalyticsEventProcessor, KeepsEachThreadsOrder) {
    constexpr int kPerThread = 200;
    std::vector<int> ran;
    {
        AnalyticsEventProcessor processor;
        auto producer = [&processor, &ran](int base) {
            for (int i = 0; i < kPerThread; ++i) processor.Enqueue([&ran, base, i] { ran.push_back(base + i); });
        };
        std::thread a(producer, 0);
        std::thread b(producer, 1000);
        a.join();
        b.join();
    }
    ASSERT_EQ(ran.size(), 2u * kPerThread);
    int nextA = 0;
    int nextB = 1000;
    for (int value : ran) {
        if (value < 1000) {
            EXPECT_EQ(value, nextA++);
        } else {
            EXPECT_EQ(value, nextB++);
        }
    }
}

TEST(AnalyticsEventProcessor, ShutdownWithASilentIntakeEndsAfterTheBound) {
    Standins::HttpServer intake;
    Standins::Answer stall;
    stall.stall = true;
    intake.Script("/submit", {stall});
    TransferLimits limits;
    limits.totalTimeoutMs = 600000;  // only the shutdown bound can end it
    limits.shutdownDrainMs = 100;

    auto processor = std::make_unique<AnalyticsEventProcessor>(limits);
    for (int i = 0; i < 3; ++i) {
        auto request = processor->CreateRequest(intake.Url("/submit"), 1);
        request->SetBody("x", 1);
        processor->Enqueue([request] { request->Send({}); });
    }
    while (intake.RequestCount("/submit") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    processor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The transfer in flight was cut, the two behind it dropped unsent.
    EXPECT_EQ(intake.RequestCount("/submit"), 1u);
}

}  // namespace
