#include "core/util/run_control.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace RC = Valdrex::RunControl;
using namespace std::chrono_literals;

constexpr uint32_t kLongMs = 60000;  // a bound that only a quit ends in a test

// Installs a quit flag for one test.
class InstalledQuit {
public:
    InstalledQuit() { RC::SetQuitFlag(&flag); }
    ~InstalledQuit() { RC::SetQuitFlag(nullptr); }
    RC::QuitFlag flag;
};

// A pipe whose read end becomes readable at every quit.
class QuitPipe {
public:
    QuitPipe() {
        EXPECT_EQ(pipe(m_fds), 0);
        m_wake = std::make_unique<RC::QuitWake>(&Write, this);
    }
    ~QuitPipe() {
        m_wake.reset();
        close(m_fds[0]);
        close(m_fds[1]);
    }
    // poll(2) on the pipe; true when a quit made it readable.
    bool Poll(int milliseconds) {
        pollfd entry{m_fds[0], POLLIN, 0};
        return poll(&entry, 1, milliseconds) == 1;
    }

private:
    static void Write(void* self) {
        const char byte = 1;
        EXPECT_EQ(write(static_cast<QuitPipe*>(self)->m_fds[1], &byte, 1), 1);
    }
    int m_fds[2] = {-1, -1};
    std::unique_ptr<RC::QuitWake> m_wake;
};

// Every kind of wait of the unit ends within 50 ms of a quit, none by a
// look at the flag between steps: each is bounded at a minute.
TEST(RunControl, AQuitEndsEveryKindOfWaitAtOnce) {
    struct Case {
        const char* name;
        std::function<bool()> wait;  // true when it ended for the quit
    } cases[] = {
        {"sleep", [] {
             RC::SleepMs(kLongMs);
             return RC::QuitRequested();
         }},
        {"real sleep", [] {
             RC::RealSleepMs(kLongMs);
             return RC::QuitRequested();
         }},
        {"event", [] {
             Valdrex::Lock::Event event;
             Valdrex::Lock::CreateEvent(event);
             const bool quit = RC::WaitForEvent(event, kLongMs) == RC::WaitEnd::kQuit;
             Valdrex::Lock::CloseEvent(event);
             return quit;
         }},
        {"condition", [] {
             std::mutex mutex;
             std::condition_variable changed;
             std::unique_lock<std::mutex> hold(mutex);
             return RC::WaitUntil(hold, changed, RC::DeadlineIn(kLongMs), [] { return false; }) ==
                    RC::WaitEnd::kQuit;
         }},
        {"poll through a wake", [] {
             // As a poll loop does: woken from its registration on, it
             // looks at the flag once before it sleeps.
             QuitPipe pipe;
             return RC::QuitRequested() || pipe.Poll(static_cast<int>(kLongMs));
         }},
    };
    for (const Case& c : cases) {
        InstalledQuit quit;
        std::atomic<bool> entered{false};
        bool forQuit = false;
        std::chrono::steady_clock::time_point ended;
        std::thread waiter([&] {
            entered = true;
            forQuit = c.wait();
            ended = std::chrono::steady_clock::now();
        });
        while (!entered.load()) std::this_thread::yield();
        quit.flag = true;
        const auto quitAt = std::chrono::steady_clock::now();
        waiter.join();
        EXPECT_TRUE(forQuit) << c.name;
        EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(ended - quitAt).count(), 50) << c.name;
    }
}

// A quit flag that is not the installed one (a controller's own) ends only
// the waits that watch it; a wait that decides itself what a quit is
// outlives the program's.
TEST(RunControl, AWaitEndsOnTheQuitItWatches) {
    struct Case {
        const char* name;
        bool programQuit;  // the installed flag is set, else the other one
        bool watchesOther;  // the wait's stop is the other flag
        bool watchesNothing;  // the wait's stop never answers true
        RC::WaitEnd end;
    } cases[] = {
        {"the program's quit", true, false, false, RC::WaitEnd::kQuit},
        {"another flag, watched", false, true, false, RC::WaitEnd::kQuit},
        {"another flag, not watched", false, false, false, RC::WaitEnd::kTimedOut},
        {"the program's quit, the wait outlives it", true, false, true, RC::WaitEnd::kTimedOut},
    };
    for (const Case& c : cases) {
        InstalledQuit quit;
        RC::QuitFlag other;
        (c.programQuit ? quit.flag : other) = true;
        Valdrex::Lock::Event event;
        Valdrex::Lock::CreateEvent(event);
        std::function<bool()> stop;
        if (c.watchesOther) stop = [&other] { return other.load(); };
        if (c.watchesNothing) stop = [] { return false; };
        // Set before the wait starts: a wait that ends for it ends at once.
        EXPECT_EQ(RC::WaitForEvent(event, c.end == RC::WaitEnd::kQuit ? kLongMs : 20, stop), c.end) << c.name;
        Valdrex::Lock::SignalEvent(event);
        EXPECT_EQ(RC::WaitForEvent(event, kLongMs, stop), RC::WaitEnd::kDone) << c.name << ": a signal is taken first";
        Valdrex::Lock::CloseEvent(event);
    }
}

// A flag let go is read by no thread any more, so its owner may free it at
// once (the controller's flag goes while the request threads still ask).
TEST(RunControl, AFlagLetGoIsReadNoMore) {
    std::atomic<bool> done{false};
    std::thread reader([&done] {
        while (!done.load()) static_cast<void>(RC::QuitRequested());
    });
    for (int round = 0; round < 20000; ++round) {
        auto flag = std::make_unique<RC::QuitFlag>();
        RC::SetQuitFlag(flag.get());
        RC::SetQuitFlag(nullptr);
        flag.reset();  // a read after this is a use after free (AddressSanitizer)
    }
    done = true;
    reader.join();
}

}  // namespace
