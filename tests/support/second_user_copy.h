// Runs one test case again in a fresh copy of the test program that holds
// every id of a second user (nobody): for a user's own run (no
// administrator rights) through the whole program with its threads, which
// a forked child of the threaded test program may not make.
//
//     TEST(Suite, Case) {
//         if (!Testing::InSecondUserCopy()) {
//             RUN_AS_SECOND_USER();  // skips when not root
//             return;
//         }
//         ...  // as nobody, in temporary folders of its own
//     }
//
// The copy is exec'd (so it starts with one thread) with only this case
// selected; its result is the case's result.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/support/run_as_user.h"

namespace Testing {

constexpr const char* kSecondUserCopyVariable = "HCY_TEST_SECOND_USER_COPY";

inline bool InSecondUserCopy() { return std::getenv(kSecondUserCopyVariable) != nullptr; }

enum class SecondUserRun { Passed, Failed, CannotSwitch };

inline SecondUserRun RunTestAsSecondUser(const char* suite, const char* name) {
    constexpr int kCannotSwitch = 77;
    const std::string filter = std::string("--gtest_filter=") + suite + "." + name;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return SecondUserRun::Failed;
    if (pid == 0) {
        if (::geteuid() != 0 || !Detail::BecomeSecondUser(kNobodyUid, kNobodyGid)) ::_exit(kCannotSwitch);
        ::setenv(kSecondUserCopyVariable, "1", 1);
        ::setenv("TMPDIR", "/tmp", 1);  // one the second user may write in
        char self[] = "/proc/self/exe";
        char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
        ::execv(self, argv);
        ::_exit(kCannotSwitch);  // the program is not the second user's to run
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return SecondUserRun::Failed;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotSwitch) return SecondUserRun::CannotSwitch;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? SecondUserRun::Passed : SecondUserRun::Failed;
}

#define RUN_AS_SECOND_USER()                                                                               \
    do {                                                                                                   \
        const ::testing::TestInfo* info_ = ::testing::UnitTest::GetInstance()->current_test_info();        \
        const auto run_ = ::Testing::RunTestAsSecondUser(info_->test_suite_name(), info_->name());         \
        if (run_ == ::Testing::SecondUserRun::CannotSwitch)                                                \
            GTEST_SKIP() << "needs root, to run the case again as another user";                           \
        EXPECT_EQ(run_, ::Testing::SecondUserRun::Passed) << "the case failed as the second user (above)"; \
    } while (false)

}  // namespace Testing
