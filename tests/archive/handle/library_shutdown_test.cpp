/*
 * Checks that the library cleans up after itself, restores its settings and shuts down in the
 * right order. The first test counts the process's threads and descriptors through /proc, uses the
 * event pool and a real archive, and expects the same counts after VFileShutdown. The second
 * changes the settings and resets them, and the third records the order in which a registry runs
 * its shutdown callbacks. The helpers keep their results in globals, which the tests clear before
 * use.
 */
#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/table/block_entry.h"
#include "archive/open/archive_open.h"
#include "archive/write/file_create.h"
#include "core/thread/thread_pool.h"
#include "core/using/core_init.h"
#include "core/using/using.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Valdrex::Vellio;
using Valdrex::Thread::EventThreadPool;

// Counts what is in a folder apart from the two dot entries. A folder that cannot be opened counts
// as 0. The open directory stream itself uses a descriptor until closedir.
std::size_t CountEntries(const char* folder) {
    std::size_t n = 0;
    DIR* d = opendir(folder);
    if (d == nullptr) {
        return 0;
    }
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            ++n;
        }
    }
    closedir(d);
    return n;
}

std::size_t ThreadCount() { return CountEntries("/proc/self/task"); }
// The count once a thread just joined has left /proc too: join returns
// when the thread is done, a moment before its task entry goes.
std::size_t SettledThreadCount() {
    std::size_t n = ThreadCount();
    // Two equal counts a millisecond apart end the wait: readings of 3, 2, 2 return 2. After 200
    // tries the last reading is taken as it is.
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t now = ThreadCount();
        if (now == n) break;
        n = now;
    }
    return n;
}
// Less the directory stream that counts them.
std::size_t DescriptorCount() { return CountEntries("/proc/self/fd") - 1; }

// Atomic because the pool's workers raise it from their own threads.
std::atomic<int> g_ran{0};
void Work(void*) { g_ran.fetch_add(1); }

TEST(LibraryShutdown, LeavesNoThreadAndNoDescriptorBehind) {
    g_ran.store(0);  // a repeat of the test starts from none
    Testing::TempDir dir;
    const std::string path = dir.At("shut.vlq");
    // A sanitizer's runtime starts its own thread with the first thread
    // made; it is there before the counting starts.
    std::thread([] {}).join();
    // Both baselines have to be taken before the pool or an archive is touched, or their resources
    // would be counted as already there.
    const std::size_t threadsBefore = SettledThreadCount();
    const std::size_t descriptorsBefore = DescriptorCount();

    // Use every part that can hold a resource: the event pool's workers,
    // a created archive with a compressed file, its reopening and reading.
    EventThreadPool& pool = GetArchiveEventPool();
    EventThreadPool::Worker* workers[2] = {};
    const int got = pool.AcquireWorkers(2, workers);
    // The pool may hand out fewer workers than asked for, so the loops and the return go by got,
    // not by 2.
    ASSERT_GE(got, 1);
    for (int i = 0; i < got; ++i) {
        ASSERT_TRUE(workers[i]->Post(&Work, nullptr));
        // Waiting here makes sure the task has finished before the worker goes back and g_ran is
        // read.
        ASSERT_TRUE(workers[i]->WaitDone());
    }
    pool.ReturnWorkers(got, workers);
    EXPECT_EQ(g_ran.load(), got);
    // Returned workers stay alive in the pool. This proves there is something for the shutdown to
    // end.
    EXPECT_GT(ThreadCount(), threadsBefore);

    std::vector<uint8_t> data(100000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The text has nine characters, so i % 9 never reaches its terminator. The repetition
        // makes the data easy to compress.
        data[i] = static_cast<uint8_t>("shutdown "[i % 9]);
    }
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    HVFILE file = nullptr;
    // The size is declared in advance, and the single write below supplies exactly that many
    // bytes.
    ASSERT_TRUE(VFileCreateFile(archive, "a.bin", static_cast<uint32_t>(data.size()), BLOCK_FLAG_COMPRESS, &file));
    ASSERT_TRUE(VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size())));
    VFileCloseFile(file);
    // Closed before the file is opened again, so that the load reads the finished archive from
    // disk.
    ASSERT_TRUE(VFileCloseArchive(archive));
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0, &archive));
    void* loaded = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(VFileLoadFile(archive, "a.bin", &loaded, &size, 0, 0));
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(std::memcmp(loaded, data.data(), data.size()), 0);
    // The load allocated this buffer, and it goes back through the library's own call.
    VFileUnloadFile(loaded);
    ASSERT_TRUE(VFileCloseArchive(archive));

    // Every file and archive is closed by now, so what remains is what the library keeps for
    // itself, such as the pool's threads.
    VFileShutdown();
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(DescriptorCount(), descriptorsBefore);

    // The library works again after a shutdown: the pool starts afresh.
    const int again = pool.AcquireWorkers(1, workers);
    ASSERT_EQ(again, 1);
    ASSERT_TRUE(workers[0]->Post(&Work, nullptr));
    ASSERT_TRUE(workers[0]->WaitDone());
    pool.ReturnWorkers(1, workers);
    VFileShutdown();
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST(LibraryShutdown, ResetSettingsRestoresTheStartValuesButTheSignatureWord) {
    // Clears what earlier tests may have set, the signature word included, so that start holds the
    // real starting path.
    ResetArchiveSettingsForTesting();
    char start[kSettingPathBytes] = {};
    ASSERT_TRUE(VFileGetBasePath(start, sizeof start));

    Testing::TempDir dir;
    ASSERT_TRUE(VFileSetBasePath(dir.path().c_str()));
    ASSERT_TRUE(VFileSetArchiveLogFile(dir.At("archive.log").c_str()));
    // Each value set here differs from its start value, so a setting the reset forgot would show.
    ASSERT_TRUE(VFileSetDefaultDiskOpenFlags(3));
    ASSERT_TRUE(VFileEnableAttributes(false));
    ASSERT_TRUE(VFileEnableFallbackRead(false));
    ASSERT_TRUE(VFileSetRepairDisabled(true));
    VFileSetSignatureChecks(7);

    VFileResetSettings();
    char base[kSettingPathBytes] = {};
    ASSERT_TRUE(VFileGetBasePath(base, sizeof base));
    EXPECT_STREQ(base, start);
    const ArchiveSettings& s = GetArchiveSettings();
    EXPECT_EQ(s.defaultDiskOpenFlags, 0u);
    EXPECT_STREQ(s.archiveLogPath, "");
    EXPECT_FALSE(AreAttributesDisabled());
    EXPECT_FALSE(IsFallbackReadDisabled());
    EXPECT_FALSE(IsRepairDisabled());
    // The public reset leaves this word alone; only the reset for testing below returns it to 0.
    EXPECT_EQ(VFileGetSignatureChecks(), 7u);
    ResetArchiveSettingsForTesting();
    EXPECT_EQ(VFileGetSignatureChecks(), 0u);
}

std::vector<std::string> g_shutdowns;

// Gives a name's place in the shutdown order, or -1 if its callback never ran. A dependency that
// was not shut down therefore fails the comparison with the library's rank of 0.
std::ptrdiff_t ShutdownRank(const char* name) {
    const auto at = std::find(g_shutdowns.begin(), g_shutdowns.end(), name);
    return at == g_shutdowns.end() ? -1 : at - g_shutdowns.begin();
}

TEST(LibraryShutdown, TheLibraryShutsDownBeforeWhatItDependsOn) {
    using namespace Valdrex::CoreInit;
    using Valdrex::Using::Registry;
    g_shutdowns.clear();  // a repeat of the test starts from none
    Registry registry;
    const char* const names[] = {kMemory, kThreadLocalStorage, kFile, kIOStackManager, kVellio};
    for (const char* name : names) {
        ASSERT_NE(registry.Acquire(name), nullptr) << name;
    }
    registry.SetShutdownCallback(kMemory, [] { g_shutdowns.push_back(kMemory); });
    registry.SetShutdownCallback(kThreadLocalStorage, [] { g_shutdowns.push_back(kThreadLocalStorage); });
    registry.SetShutdownCallback(kFile, [] { g_shutdowns.push_back(kFile); });
    registry.SetShutdownCallback(kIOStackManager, [] { g_shutdowns.push_back(kIOStackManager); });

    // Registration gives the library's entry a shutdown function and links it to the four others.
    // The library's use count stays at the 1 from Acquire.
    ASSERT_TRUE(RegisterVellioGlobalUse(registry));
    const Valdrex::Using::GlobalUse* vellio = registry.GetEntry(kVellio);
    ASSERT_NE(vellio, nullptr);
    EXPECT_NE(vellio->shutdown, nullptr);
    EXPECT_EQ(vellio->dependencyCount, 4u);
    EXPECT_EQ(vellio->useCount, 1);
    // A second registration (the core makes the same links) counts nothing twice.
    const int16_t memoryUses = registry.GetEntry(kMemory)->useCount;
    ASSERT_TRUE(RegisterVellioGlobalUse(registry));
    EXPECT_EQ(registry.GetEntry(kMemory)->useCount, memoryUses);
    EXPECT_EQ(vellio->useCount, 1);

    // Replaces the library's own shutdown with a recorder. This comes after both registrations and
    // after the check that a shutdown function was set.
    registry.SetShutdownCallback(kVellio, [] { g_shutdowns.push_back(kVellio); });
    // The dependencies lose their own uses first and the library last. The links must keep them
    // alive until then, so all five callbacks run on the final release.
    for (const char* name : names) {
        registry.Release(name);
    }
    ASSERT_EQ(g_shutdowns.size(), 5u);
    EXPECT_EQ(ShutdownRank(kVellio), 0);
    for (const char* dependency : {kMemory, kThreadLocalStorage, kFile, kIOStackManager}) {
        EXPECT_GT(ShutdownRank(dependency), ShutdownRank(kVellio)) << dependency;
    }
    // Memory must outlast thread-local storage as well, although it was acquired and released
    // before it.
    EXPECT_GT(ShutdownRank(kMemory), ShutdownRank(kThreadLocalStorage));
}

}  // namespace
