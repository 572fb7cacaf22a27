/*
 * Tests the table of open archives: how handles are packed, when they resolve, when an archive is
 * destroyed, and the settings and accessors around it. The tests register bare archive objects
 * through Open, then look them up, hold them and close them. A registered archive starts with one
 * reference, which VFileCloseArchive gives up; GetArchivePtr with true adds one that
 * ReleaseArchivePtr must return, and the last release destroys the archive and runs its closeHook.
 * The table and the settings are shared by the whole process, so the tests close what they open.
 */
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_handle.h"
#include "archive/handle/archive_lock.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "core/error/error.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

// Gives the message of the record the current chain points at, or an empty string when no error is
// recorded.
std::string LastMessage() {
    Valdrex::ErrorChain* chain = Valdrex::ErrorState::Current().chain;
    return chain == nullptr ? "" : chain->message;
}

// Registers an archive that has just a priority and a name, with no file behind it. The caller
// ends its single reference with VFileCloseArchive. The result is 0 when the table is full or the
// priority does not fit.
HVARCHIVE Open(int32_t priority = 0, const char* name = "a.vlq") {
    VellioArchive* a = NewArchiveObject(priority);
    a->name = name;
    return RegisterArchive(a);
}

TEST(ArchiveHandle, EncodingAndOrder) {
    struct Case {
        uint32_t slot;
        uint32_t serial;
        int32_t priority;
        HVARCHIVE expect;
    };
    // The slot fills bits 0 to 7, the serial bits 8 to 39 and the priority bits 48 to 63. Slot 5,
    // serial 0x80000001 and priority 3 give 0x105 in the low word and 0x00030080 in the high word.
    // A priority outside 0 to 0xFFFF yields the null handle.
    const Case cases[] = {
        {0, 0x80000000u, 0, 0x0000008000000000ull},
        {5, 0x80000001u, 3, 0x0003008000000105ull},
        {255, 0xFFFFFFFFu, 0xFFFF, 0xFFFF00FFFFFFFFFFull},
        {1, 0x80000000u, 0x10000, 0},
        {1, 0x80000000u, -1, 0},
    };
    for (const Case& c : cases) {
        const HVARCHIVE h = MakeArchiveHandle(c.slot, c.serial, c.priority);
        EXPECT_EQ(h, c.expect) << c.slot;
        if (h != 0) {
            EXPECT_EQ(HandleSlot(h), c.slot);
            EXPECT_EQ(HandleSerial(h), c.serial);
            // The 32-bit shift drops the serial's top byte, which is why the high word has to
            // carry serial >> 24.
            EXPECT_EQ(HandleLowWord(h), (c.serial << 8) | c.slot);
            EXPECT_EQ(HandleHighWord(h), (static_cast<uint32_t>(c.priority) << 16) | (c.serial >> 24));
        }
    }
    // Descending order: highest priority first, then the newest.
    std::vector<HVARCHIVE> handles = {MakeArchiveHandle(9, 0x80000001u, 1), MakeArchiveHandle(3, 0x80000005u, 1),
                                      MakeArchiveHandle(200, 0x80000009u, 0), MakeArchiveHandle(1, 0x80000002u, 2)};
    // An ascending sort over reverse iterators leaves the vector descending. Priority outranks
    // serial, so serial 0x80000009 with priority 0 ends up last although it is the newest.
    std::sort(handles.rbegin(), handles.rend());
    EXPECT_EQ(HandlePriority(handles[0]), 2u);
    EXPECT_EQ(HandleSerial(handles[1]), 0x80000005u);
    EXPECT_EQ(HandlePriority(handles[3]), 0u);
}

TEST(ArchiveManager, HandlesResolveUntilTheSlotIsReused) {
    // An error left by an earlier test would spoil the check below that looking up handle 0
    // records nothing.
    Valdrex::ErrorChain::Free(Valdrex::ErrorState::Current().chain);
    Valdrex::ErrorState::Current().chain = nullptr;
    EXPECT_EQ(GetArchivePtr(0, true), nullptr);
    EXPECT_EQ(Valdrex::ErrorState::Current().chain, nullptr);  // nothing recorded for 0

    const HVARCHIVE first = Open(1);
    ASSERT_NE(first, 0u);
    VellioArchive* a = GetArchivePtr(first, true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->handle, first);
    // One reference comes from registration, the other from the lookup with true.
    EXPECT_EQ(SlotReferenceCount(HandleSlot(first)), 2);
    ReleaseArchivePtr(a);
    ASSERT_TRUE(VFileCloseArchive(first));
    EXPECT_EQ(SlotReferenceCount(HandleSlot(first)), 0);

    // Claim slots until the same slot number comes round with a new serial.
    std::vector<HVARCHIVE> others;
    HVARCHIVE reuse = 0;
    // The handles in others stay open, so their slots cannot be given out again. With 256 slots in
    // the table, the wanted one must turn up within 256 tries.
    for (int i = 0; i < 256 && reuse == 0; ++i) {
        const HVARCHIVE h = Open();
        if (HandleSlot(h) == HandleSlot(first)) {
            reuse = h;
        } else {
            others.push_back(h);
        }
    }
    ASSERT_NE(reuse, 0u);
    EXPECT_NE(reuse, first);
    // The slot is occupied again, but its serial differs, so the old handle must not lead to the
    // new archive.
    EXPECT_EQ(GetArchivePtr(first, true), nullptr);
    EXPECT_EQ(VFileGetLastError(), 6u);
    EXPECT_EQ(LastMessage(), "GetArchivePtr - VFILE_ERROR_INVALID_HANDLE");
    EXPECT_EQ(GetArchivePtr(first, false), nullptr);
    EXPECT_FALSE(VFileCloseArchive(first));
    // A lookup with false adds no reference, so the close that follows is still the last release.
    EXPECT_NE(GetArchivePtr(reuse, false), nullptr);
    EXPECT_TRUE(VFileCloseArchive(reuse));
    for (HVARCHIVE h : others) {
        EXPECT_TRUE(VFileCloseArchive(h));
    }
}

TEST(ArchiveManager, ClosingTwiceIsStaleAndHoldersKeepTheArchive) {
    // Static, because the hook lambda captures nothing and could not reach an ordinary local.
    static int s_hookRuns;
    s_hookRuns = 0;
    const HVARCHIVE h = Open(0, "held.vlq");
    VellioArchive* held = GetArchivePtr(h, true);
    ASSERT_NE(held, nullptr);
    held->closeHook = [](VellioArchive* a) {
        ++s_hookRuns;
        // The close hook may use the archive's own handle.
        VellioArchive* self = GetArchivePtr(a->handle, true);
        const bool ok = self == a;
        if (self != nullptr) {
            ReleaseArchivePtr(self);
        }
        return ok;
    };
    EXPECT_TRUE(VFileCloseArchive(h));
    // Closing gave up the registration's reference, but held still has its own, so destruction
    // waits.
    EXPECT_EQ(s_hookRuns, 0);
    // The second close reports the stale handle through the error state, not through its result,
    // and must leave the holder's reference alone.
    EXPECT_TRUE(VFileCloseArchive(h));  // its own release's result
    EXPECT_EQ(Valdrex::GetLastError(), 6);
    EXPECT_EQ(LastMessage(), "VFileCloseArchive - Stale Archive Handle - held.vlq");
    EXPECT_EQ(held->name, "held.vlq");  // still alive for the holder
    EXPECT_TRUE(ReleaseArchivePtr(held));  // the last one: the hook runs now
    EXPECT_EQ(s_hookRuns, 1);
    EXPECT_EQ(SlotReferenceCount(HandleSlot(h)), 0);
}

TEST(ArchiveManager, OtherThreadsCannotReachAnArchiveBeingDestroyed) {
    static HVARCHIVE s_handle;
    static bool s_otherGotIt;
    s_handle = Open();
    // Starts as true so that the test fails if the hook never runs.
    s_otherGotIt = true;
    VellioArchive* a = GetArchivePtr(s_handle, false);
    a->closeHook = [](VellioArchive*) {
        // The hook waits for the other thread, so that thread's lookup has to fail without waiting
        // for the destruction to end; otherwise neither could go on.
        std::thread([] { s_otherGotIt = GetArchivePtr(s_handle, true) != nullptr; }).join();
        return true;
    };
    EXPECT_TRUE(VFileCloseArchive(s_handle));
    EXPECT_FALSE(s_otherGotIt);
    EXPECT_EQ(SlotReferenceCount(HandleSlot(s_handle)), 0);
}

// A thread inside one archive's destruction cannot reach another archive
// that a second thread is destroying at that moment.
TEST(ArchiveManager, DestructionsOnTwoThreadsStayApart) {
    static std::atomic<bool> s_inB, s_done;
    static HVARCHIVE s_b;
    static bool s_reachedB;
    s_inB = false;
    s_done = false;
    s_reachedB = true;
    const HVARCHIVE a = Open(0, "a");
    s_b = Open(0, "b");
    // B's hook announces itself and then stays inside B's destruction until A's hook has tried to
    // reach B. The test can finish only if both hooks may run at the same time.
    GetArchivePtr(s_b, false)->closeHook = [](VellioArchive*) {
        s_inB = true;
        while (!s_done) {
            std::this_thread::yield();
        }
        return true;
    };
    GetArchivePtr(a, false)->closeHook = [](VellioArchive*) {
        while (!s_inB) {
            std::this_thread::yield();
        }
        // This thread is itself destroying an archive, A, and may still look that one up. The
        // permission must not extend to B, which belongs to the other thread.
        VellioArchive* b = GetArchivePtr(s_b, true);
        s_reachedB = b != nullptr;
        if (b != nullptr) {
            ReleaseArchivePtr(b);
        }
        // Set last, so that B's destruction cannot go on while the lookup is still being made.
        s_done = true;
        return true;
    };
    std::thread closeB([] { VFileCloseArchive(s_b); });
    EXPECT_TRUE(VFileCloseArchive(a));
    closeB.join();
    EXPECT_FALSE(s_reachedB);
    EXPECT_EQ(SlotReferenceCount(HandleSlot(s_b)), 0);
}

TEST(ArchiveManager, The257thOpenArchiveFails) {
    std::vector<HVARCHIVE> open;
    for (int i = 0; i < 256; ++i) {
        const HVARCHIVE h = Open();
        ASSERT_NE(h, 0u) << i;
        open.push_back(h);
    }
    // All 256 slots are taken, so registration gives the null handle and records the error.
    EXPECT_EQ(Open(), 0u);
    EXPECT_EQ(Valdrex::GetLastError(), 2201);
    EXPECT_EQ(LastMessage(), "Out of Archive Handles");
    for (HVARCHIVE h : open) {
        EXPECT_TRUE(VFileCloseArchive(h));
    }
    // The table is empty again at this point, so only the priority can be the cause of the
    // failure.
    EXPECT_EQ(Open(0x10000), 0u);  // unreachable priority: not kept
    const HVARCHIVE again = Open();
    EXPECT_NE(again, 0u);
    VFileCloseArchive(again);
}

TEST(ArchiveManager, ReferencesAcrossThreads) {
    // Counts across all rounds, so after round n it must stand at n + 1: each archive destroyed
    // exactly once.
    static std::atomic<int> s_destroyed;
    s_destroyed = 0;
    for (int round = 0; round < 20; ++round) {
        const HVARCHIVE h = Open();
        GetArchivePtr(h, false)->closeHook = [](VellioArchive*) {
            ++s_destroyed;
            return true;
        };
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        std::atomic<int> used{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                // Holds the workers back until all four exist, so that their lookups overlap with
                // the close below.
                while (!go) {
                }
                for (int i = 0; i < 500; ++i) {
                    ArchiveLock lock(h);
                    // The lock is empty once the handle no longer resolves. How many of the 2000
                    // attempts succeed depends on timing, so the number is not checked.
                    if (lock) {
                        ++used;
                        lock->userValue++;
                    }
                }
            });
        }
        go = true;
        std::this_thread::yield();
        // A worker may hold a reference at this moment; then that worker's release, not this call,
        // destroys the archive.
        VFileCloseArchive(h);
        for (std::thread& t : threads) {
            t.join();
        }
        // Valid only after the joins, when no lock can be left.
        EXPECT_EQ(SlotReferenceCount(HandleSlot(h)), 0);
        EXPECT_EQ(s_destroyed.load(), round + 1);
    }
}

TEST(ArchiveManager, ArchiveLogRecordsDeletions) {
    Testing::TempDir dir;
    const std::string log = dir.At("archive.log");
    ASSERT_TRUE(VFileSetArchiveLogFile(log.c_str()));
    const HVARCHIVE h = Open(0, "logged.vlq");
    VFileCloseArchive(h);
    // A null path turns the log off, so the next archive must leave no trace in it.
    ASSERT_TRUE(VFileSetArchiveLogFile(nullptr));
    const HVARCHIVE quiet = Open(0, "quiet.vlq");
    VFileCloseArchive(quiet);
    const std::string text = Testing::TempDir::Read(log);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("Deleting archive 'logged.vlq'\n", 0), 0u) << text;
    EXPECT_NE(text.find("--------------------------\n"), std::string::npos);
    EXPECT_EQ(text.find("quiet.vlq"), std::string::npos);
}

TEST(ArchiveSettings, BasePathKeepsRoomForItsSeparator) {
    char buffer[kSettingPathBytes];
    struct Case {
        std::string path;
        bool ok;
        std::string expect;
    };
    // An empty expect beside ok means the path comes back unchanged. The limit is 259 characters
    // including the closing separator: 1 + 257 + 1 fits, while 1 + 258 would grow to 260.
    const Case cases[] = {
        {"/data/archives", true, "/data/archives/"},
        {"/data/x\\", true, "/data/x/"},  // the path's first separator kind
        {"/" + std::string(257, 'a') + "/", true, ""},  // 259 characters with separator
        {"/" + std::string(258, 'a'), false, ""},       // 259 characters, no room for "/"
        {"/" + std::string(259, 'a'), false, ""},       // 260 characters
    };
    for (const Case& c : cases) {
        // A known value is set first, so that a refused path can be seen to leave the old one in
        // place.
        ASSERT_TRUE(VFileSetBasePath("/before/"));
        EXPECT_EQ(VFileSetBasePath(c.path.c_str()), c.ok) << c.path.size();
        VFileGetBasePath(buffer, sizeof buffer);
        const std::string expect = c.ok ? (c.expect.empty() ? c.path : c.expect) : "/before/";
        EXPECT_EQ(buffer, expect) << c.path.size();
        if (!c.ok) {
            EXPECT_EQ(VFileGetLastError(), 161u);
            EXPECT_EQ(LastMessage(), "VFileSetBasePath - VFILE_ERROR_BAD_PATHNAME");
        }
    }
    EXPECT_TRUE(VFileSetBasePath(""));
    // The log path has the same limit, and its backslashes become slashes too.
    EXPECT_FALSE(VFileSetArchiveLogFile(std::string(260, 'l').c_str()));
    EXPECT_TRUE(VFileSetArchiveLogFile("C:\\logs\\a.log"));
    EXPECT_STREQ(GetArchiveSettings().archiveLogPath, "C:/logs/a.log");
    VFileSetArchiveLogFile(nullptr);
    VFileSetRepairDisabled(true);
    EXPECT_TRUE(IsRepairDisabled());
    VFileEnableFallbackRead(false);
    EXPECT_TRUE(IsFallbackReadDisabled());
    // Puts the process-wide settings back for the tests that follow.
    ResetArchiveSettingsForTesting();
    EXPECT_FALSE(IsRepairDisabled());
}

TEST(ArchiveAccess, GettersAndSetters) {
    const HVARCHIVE h = Open(7, "base.vlq");
    int32_t priority = 0;
    ASSERT_TRUE(VFileGetArchivePriority(h, &priority));
    EXPECT_EQ(priority, 7);
    VFileSetArchiveLocale(h, 0x409);
    EXPECT_EQ(VFileGetArchiveLocale(h), 0x409);
    VFileSetArchiveUserValue(h, -4);
    EXPECT_EQ(VFileGetArchiveUserValue(h), -4);
    char name[16];
    // Five bytes hold four characters and the terminator. A name that is too long is cut short and
    // still counts as success.
    ASSERT_TRUE(VFileGetArchiveName(h, name, 5));
    EXPECT_STREQ(name, "base");
    const uint16_t masks[] = {0x12, 0x02};
    VFileSetArchiveCompression(h, 2, masks);
    EXPECT_EQ(GetArchivePtr(h, false)->compression, (std::vector<uint16_t>{0x12, 0x02}));
    VFileSetArchiveSearchable(h, false);
    // The field holds the opposite of the setter's argument: searchable false is stored as 1.
    EXPECT_EQ(GetArchivePtr(h, false)->searchExclusion, 1);
    bool backed = true;
    VFileIsArchiveFileBacked(h, &backed);
    EXPECT_FALSE(backed);
    // No archive was registered under this handle, and these two getters answer with fixed
    // defaults.
    EXPECT_EQ(VFileGetArchiveSectorSize(0x1234500), 4096u);
    EXPECT_EQ(VFileGetArchiveFormatVersion(0x1234500), 0u);

    // A view: "%s#%s", and the prefix alone without a name.
    VellioArchive* view = NewArchiveObject(2);
    view->name = "base.vlq";
    view->basePath = "sub\\dir";
    view->parentHandle = h;
    // The view owns a reference to its parent and returns it when destroyed. Without this line,
    // closing the view would use up the reference Open made, and the last close of h would fail.
    AddArchiveRef(GetArchivePtr(h, false));
    const HVARCHIVE v = RegisterArchive(view);
    char full[64];
    ASSERT_TRUE(VFileGetArchiveFullName(v, full, sizeof full));
    EXPECT_STREQ(full, "base.vlq#sub\\dir");
    bool isView = false;
    ASSERT_TRUE(VFileIsArchiveView(v, &isView));
    EXPECT_TRUE(isView);
    const int32_t before = SlotReferenceCount(HandleSlot(h));
    EXPECT_TRUE(VFileCloseArchive(v));
    EXPECT_EQ(SlotReferenceCount(HandleSlot(h)), before - 1);  // the view's reference went
    EXPECT_TRUE(VFileCloseArchive(h));
}

}  // namespace
