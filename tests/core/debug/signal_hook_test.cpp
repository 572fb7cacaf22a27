/*
 * Sends a real SIGINT through the installed hook, then searches an error chain of known content.
 * The callback leaves what it got in two globals, which the test reads once the signal has been
 * handled. The chain test begins and ends with an empty chain, because that state outlasts a
 * single test.
 */
#include "core/debug/signal_hook.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "core/debug/error_chain_queries.h"

namespace {

using namespace Valdrex::Debug;

// No expected kind is -1, so a callback that never ran can't pass for one that did.
int g_kind = -1;
int g_signal = 0;

void Remember(int kind, int signal, uint64_t, const RegisterRecord* registers) {
    g_kind = kind;
    g_signal = signal;
    EXPECT_NE(registers, nullptr);
}

TEST(SignalHook, HandsSignalsToTheCallbackAndRestoresTheActions) {
    struct sigaction before;
    // A null new action only queries, so this keeps the SIGINT action to compare with after
    // removal.
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &before), 0);
    ASSERT_TRUE(SetSignalHandler(Remember));
    EXPECT_TRUE(SetSignalHandler(Remember));  // installed already: no change
    // raise() returns only after the handler has run on this thread, so the globals can be read at
    // once.
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(g_kind, 6);
    EXPECT_EQ(g_signal, SIGINT);
    EXPECT_NE(GetExceptionAddress(), 0u);
    ASSERT_TRUE(SetSignalHandler(nullptr));
    struct sigaction after;
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);

    struct Case {
        int signal;
        const char* kind;
    };
    const Case cases[] = {{SIGSEGV, "memory access violation"}, {SIGBUS, "memory access violation"},
                          {SIGILL, "illegal instruction"},      {SIGFPE, "floating-point exception"},
                          {SIGINT, "interrupt/break"},          {SIGABRT, "unknown exception"}};
    for (const Case& c : cases) EXPECT_STREQ(ExceptionKindName(SignalKindIndex(c.signal)), c.kind) << c.signal;

    RegisterRecord registers{};
    registers.values[16] = 0x401000;
    // Kind 3 selects the memory access text, and signal 11 is printed in hex as 0xb.
    const std::string text = FormatExceptionLog(3, 11, 0x401000, &registers);
    EXPECT_EQ(text.rfind("\n\tValdrex Core Exception: memory access violation\n\tNative Exception Code: 0xb\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\tRIP    = 0x0000000000401000\n"), std::string::npos);
}

TEST(ErrorChainQueries, FindByCodeAndComponent) {
    Valdrex::ErrorState::SetChain(nullptr);
    PushError(5, "open failed", 1);
    PushError(7, "lock busy", 2);
    PushError(5, "read failed", 2);
    std::vector<const Valdrex::ErrorChain*> found;
    EXPECT_TRUE(FindErrorsWithCode(5, &found));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->message, "read failed");  // newest first
    found.clear();
    EXPECT_TRUE(FindErrorsWithCodeAndComponent(5, 1, &found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->message, "open failed");
    int seen = 0;
    EXPECT_TRUE(ForEachErrorOfComponent(2, [&](const Valdrex::ErrorChain&) { ++seen; }));
    EXPECT_EQ(seen, 2);
    // No record has code 9, so the answer is false.
    EXPECT_FALSE(ForEachErrorWithCode(9, {}));
    SetErrorChainRecording(false);
    EXPECT_EQ(PushError(1, "x", 1), nullptr);
    // The switch outlasts this test, so recording is turned on again.
    SetErrorChainRecording(true);
    Valdrex::ErrorState::SetChain(nullptr);
}

}  // namespace
