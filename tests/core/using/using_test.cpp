/*
 * Exercises a registry of named, use-counted modules, where a module's shutdown callback runs once
 * its count falls to zero. A dependency counts as a use of its target, so the target outlasts its
 * dependants. The callbacks append labels to the shared g_order, which the fixture clears before
 * each test, and the recorded order is compared with the dependencies. The last test looks at the
 * process-wide registry instead of the fixture's own.
 */
#include "core/using/core_init.h"
#include "core/thread/thread.h"
#include "core/using/using.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace U = Valdrex::Using;
namespace C = Valdrex::CoreInit;

// Shutdown callbacks are plain functions: each test names its recorders.
std::vector<std::string> g_order;
#define RECORDER(fn, text) \
    void fn() { g_order.push_back(text); }
RECORDER(ShutA, "A")
RECORDER(ShutB, "B")
RECORDER(ShutC, "C")
RECORDER(ShutVellio, "Vellio")
RECORDER(ShutFile, "File")
RECORDER(ShutInode, "Inode")
RECORDER(ShutLog, "Log")
RECORDER(ShutMemory, "Memory")
RECORDER(ShutThread, "Thread")
RECORDER(ShutTls, "ThreadLocalStorage")
RECORDER(ShutGlobalUse, "GlobalUse")
RECORDER(ShutTime, "Time")
RECORDER(ShutStack, "IOStackManager")
#undef RECORDER

size_t Position(const std::string& name) {
    for (size_t i = 0; i < g_order.size(); ++i) {
        if (g_order[i] == name) return i;
    }
    // A missing name ranks behind every recorded one, so the ordering check fails when the module
    // expected first never shut down.
    return g_order.size();
}

class UsingTest : public ::testing::Test {
protected:
    void SetUp() override { g_order.clear(); }
    U::Registry registry;
};

TEST_F(UsingTest, HashIsFnv1aFromThePrime) {
    EXPECT_EQ(U::HashName(""), 16777619u);
    EXPECT_EQ(U::HashName(nullptr), 16777619u);
    // The xor comes before the multiplication, and the prime also serves as the starting value,
    // which is why empty and null names hash to it.
    EXPECT_EQ(U::HashName("a"), (16777619u ^ 'a') * 16777619u);
}

TEST_F(UsingTest, NamesSharingAHomeSlotAreBothFound) {
    // Find two names whose hashes share the low 6 bits.
    std::string first = "name0";
    std::string second;
    for (int i = 1; second.empty(); ++i) {
        std::string candidate = "name" + std::to_string(i);
        if ((U::HashName(candidate.c_str()) & 63) == (U::HashName(first.c_str()) & 63)) second = candidate;
    }
    U::GlobalUse* a = registry.GetEntry(first.c_str());
    U::GlobalUse* b = registry.GetEntry(second.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    int16_t index = -1;
    // The second name's home slot is already taken by the first, so this lookup succeeds only if
    // probing moves on and compares names.
    ASSERT_TRUE(registry.FindIndex(second.c_str(), &index));
    EXPECT_EQ(index, b->index);
    EXPECT_EQ(registry.GetEntry(first.c_str()), a);
    EXPECT_STREQ(a->name, first.c_str());
    EXPECT_FALSE(registry.FindIndex("absent", &index));

    int slot = 0;
    int found = 0;
    while (registry.NextEntry(&slot, &index)) ++found;
    EXPECT_EQ(found, 2);
}

TEST_F(UsingTest, ReleaseRunsShutdownsAfterDependantsOnce) {
    registry.Acquire("A");
    registry.SetShutdownCallback("A", &ShutA);
    registry.SetShutdownCallback("B", &ShutB);
    registry.SetShutdownCallback("C", &ShutC);
    ASSERT_TRUE(registry.AddDependency("A", "B"));
    ASSERT_TRUE(registry.AddDependency("A", "B"));  // once per pair
    ASSERT_TRUE(registry.AddDependency("B", "C"));
    registry.Acquire("C");  // C has a user of its own too
    // B was never acquired directly: its single use comes from the A to B link, and adding that
    // pair again did not raise it.
    EXPECT_EQ(registry.GetEntry("B")->useCount, 1);
    EXPECT_EQ(registry.GetEntry("A")->dependencyCount, 1);

    registry.Acquire("A");
    registry.Release("A");  // count stays above 0: nothing runs
    EXPECT_TRUE(g_order.empty());

    registry.Release("A");
    // A's count reaches 0, so A runs and gives up B, which drops from 1 to 0 and runs too. C only
    // drops from 2 to 1, because its direct use remains.
    EXPECT_EQ(g_order, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(registry.GetEntry("A")->shutdown, nullptr);
    registry.Release("C");
    EXPECT_EQ(g_order, (std::vector<std::string>{"A", "B", "C"}));
    registry.Release("A");  // callbacks run at most once
    EXPECT_EQ(g_order.size(), 3u);
}

TEST_F(UsingTest, FullTablesFailInsteadOfProbingForever) {
    int made = 0;
    for (int i = 0; i < 100; ++i) {
        if (registry.GetEntry(("module" + std::to_string(i)).c_str()) != nullptr) ++made;
    }
    EXPECT_EQ(made, U::kMaxEntries);
    EXPECT_EQ(registry.Acquire("one too many"), nullptr);
    EXPECT_FALSE(registry.AddDependency("module0", "one too many"));
    EXPECT_NE(registry.GetEntry("module0"), nullptr);  // known names still found

    U::Registry links;
    int added = 0;
    // All 200 pairs differ, since every target is new. Targets also use up entries, so either
    // table may fill first and only an upper bound on links is checked.
    for (int i = 0; i < 200; ++i) {
        if (links.AddDependency(("a" + std::to_string(i % 16)).c_str(), ("b" + std::to_string(i)).c_str())) ++added;
    }
    EXPECT_LE(added, U::kMaxLinks);

    U::Registry names;
    const std::string longName(300, 'x');
    int stored = 0;
    for (int i = 0; i < 10; ++i) {
        if (names.GetEntry((longName + std::to_string(i)).c_str()) != nullptr) ++stored;
    }
    // Each name has 301 characters plus a terminator, 302 bytes. Three take 906, and a fourth
    // would need 1,208.
    EXPECT_EQ(stored, 3);  // 1,024 bytes of names
}

TEST_F(UsingTest, FailedRegistrationIsUndone) {
    U::Registry full;
    // Leaves exactly one free entry: "last" takes it, so its dependency cannot be created and the
    // registration fails.
    for (int i = 0; i < U::kMaxEntries - 1; ++i) full.GetEntry(("m" + std::to_string(i)).c_str());
    {
        U::Registration r(full, "last", &ShutA, {"missing dependency"});
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(full.GetEntry("last")->useCount, 0);
        EXPECT_EQ(g_order, std::vector<std::string>{"A"});  // lowered again, so it shut down
    }
    {
        U::Registration r(registry, "X", &ShutB, {"Y"});
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(registry.GetEntry("Y")->useCount, 1);
    }
    // Leaving the scope released X, which ran ShutB. The single "A" also shows that destroying the
    // failed registration did not run its callback again.
    EXPECT_EQ(g_order, (std::vector<std::string>{"A", "B"}));
}

TEST_F(UsingTest, CoreModulesShutDownInDependencyOrder) {
    {
        C::CoreRegistrations core(registry);
        const std::pair<const char*, U::ShutdownCallback> recorders[] = {
            {C::kVellio, &ShutVellio}, {C::kFile, &ShutFile},        {C::kInode, &ShutInode},
            {C::kLog, &ShutLog},       {C::kMemory, &ShutMemory},    {C::kThread, &ShutThread},
            {C::kTime, &ShutTime},     {C::kThreadLocalStorage, &ShutTls}, {C::kGlobalUse, &ShutGlobalUse},
            {C::kIOStackManager, &ShutStack},
        };
        // Recorders go in while the registrations still hold their uses. The later stack
        // registration passes a null callback, which must leave ShutStack in place for ten labels
        // to appear.
        for (const auto& r : recorders) ASSERT_TRUE(registry.SetShutdownCallback(r.first, r.second));
        // The archive's stack manager registers itself later, like this.
        U::Registration stack(registry, C::kIOStackManager, nullptr, {C::kMemory});
        EXPECT_EQ(registry.GetEntry(C::kThread)->useCount, 2);  // its own and thread-local storage's
        EXPECT_TRUE(g_order.empty());
    }
    ASSERT_EQ(g_order.size(), 10u);  // every entry once
    const std::pair<const char*, const char*> before[] = {
        {"Vellio", "File"},     {"Vellio", "IOStackManager"}, {"File", "Inode"},
        {"File", "ThreadLocalStorage"}, {"ThreadLocalStorage", "Thread"}, {"Log", "Time"},
        {"GlobalUse", "File"},  {"Thread", "Memory"},          {"Inode", "Memory"},
        {"IOStackManager", "Memory"},
    };
    for (const auto& pair : before) {
        EXPECT_LT(Position(pair.first), Position(pair.second)) << pair.first << " before " << pair.second;
    }
    // The pairs above do not tie Log or Time to Memory, so this check covers them as well.
    EXPECT_EQ(g_order.back(), "Memory");
}

TEST(UsingProcess, StaticInitialiserRegisteredTheCore) {
    int16_t index = -1;
    EXPECT_TRUE(U::Global().FindIndex(C::kThread, &index));
    EXPECT_TRUE(U::Global().FindIndex(C::kTime, &index));
    // A lower bound, because other users in the process may hold the shared entry too.
    EXPECT_GE(U::Global().GetEntry(C::kThread)->useCount, 2);
    EXPECT_TRUE(Valdrex::Thread::IsMainThread());
}

}  // namespace
