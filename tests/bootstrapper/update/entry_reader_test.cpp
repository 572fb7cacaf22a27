#include "bootstrapper/update/entry_reader.h"

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/handle/archive_manager.h"
#include "core/file/file_stack.h"
#include "core/util/run_control.h"
#include "tests/support/recording_layer.h"
#include "archive/open/archive_open.h"
#include "tests/bootstrapper/support/signed_package.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using Bootstrapper::EntryReader;

// Bytes no codec shrinks, so that the archive stores them as they are
// and a byte of the package file is a byte of the file.
std::string Noise(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Files come in their order with their bytes, however many are held,
// however many threads read them and whichever thread checks them; a file whose bytes in the package file no
// longer match its stored MD5 is named, is not counted against the files
// before it, and ends what is handed out.
TEST(EntryReaderTest, FilesComeInOrderAndAChangedOneIsNamedInItsPlace) {
    UpdateTest::PackageFiles files;
    for (uint32_t i = 0; i < 40; ++i) files.push_back({"dir\\file" + std::to_string(i), Noise(i * 997 % 30011, i)});
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.first);

    const struct Case {
        const char* what;
        bool start;
        int readers;
        int digestThreads;
        size_t budget;
        int changed;  // -1: none
    } cases[] = {
        {"two readers, three digest threads", true, 2, 3, EntryReader::kDefaultBudgetBytes, -1},
        {"two readers, a small budget", true, 2, 1, 20000, -1},
        {"one file held at a time", true, 2, 1, 1, -1},
        {"one reader that checks", true, 1, 0, 4096, -1},
        {"two readers that check", true, 2, 0, 4096, -1},
        {"no threads", false, 1, 2, 1, -1},
        {"a changed file, three digest threads", true, 2, 3, EntryReader::kDefaultBudgetBytes, 23},
        {"a changed file, one held at a time", true, 2, 1, 1, 23},
        {"a changed file, one reader that checks", true, 1, 0, 1, 23},
        {"a changed file, no threads", false, 1, 0, 1, 23},
        {"the first file changed", true, 2, 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Testing::TempDir dir;
        const std::string path = dir.At("package.vlq");
        const std::string bytes = UpdateTest::WritePackage(path, files, false);
        if (c.changed >= 0) {
            const std::string& data = files[static_cast<size_t>(c.changed)].second;
            const size_t at = bytes.find(data.substr(data.size() / 2, 64));
            ASSERT_NE(at, std::string::npos);
            std::fstream package(path, std::ios::in | std::ios::out | std::ios::binary);
            package.seekp(static_cast<std::streamoff>(at));
            package.put(static_cast<char>(bytes[at] ^ 0x40));
            ASSERT_TRUE(package.flush());
        }
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0, &archive));
        {
            EntryReader reader(archive, names, c.digestThreads, c.budget, c.readers);
            if (c.start) reader.Start();
            size_t taken = 0;
            while (EntryReader::File* file = reader.Next()) {
                ASSERT_EQ(file->index, taken);
                ASSERT_TRUE(file->loaded) << file->name;
                EXPECT_EQ(file->name, names[taken]);
                // The changed file may be handed out before its check ends.
                if (static_cast<int>(taken) != c.changed) {
                    EXPECT_EQ(std::string(static_cast<const char*>(file->data), file->size), files[taken].second)
                        << file->name;
                }
                reader.Done(file);
                ++taken;
            }
            std::string name;
            int32_t unchecked = -1;
            if (c.changed < 0) {
                EXPECT_EQ(taken, files.size());
                EXPECT_TRUE(reader.WaitChecked(&name, &unchecked)) << name;
                EXPECT_EQ(unchecked, 0);
            } else {
                const size_t changed = static_cast<size_t>(c.changed);
                // Unthreaded, the changed file is checked before it is handed out.
                if (!c.start) {
                    EXPECT_EQ(taken, changed);
                }
                EXPECT_FALSE(reader.DiffersBefore(changed, &name)) << name;
                EXPECT_TRUE(reader.DiffersBefore(changed + 1, &name));
                EXPECT_EQ(name, names[changed]);
                name.clear();
                EXPECT_FALSE(reader.WaitChecked(&name, &unchecked));
                EXPECT_EQ(name, names[changed]);
            }
        }
        VFileCloseArchive(archive);
    }
}

// Files with bytes and no stored MD5 are counted for the caller's fallback
// check; an empty file has nothing to compare and is not.
TEST(EntryReaderTest, FilesWithoutAStoredMD5AreCountedUnlessEmpty) {
    Testing::TempDir dir;
    const std::string path = dir.At("package.vlq");
    const UpdateTest::PackageFiles files = {{"empty", ""}, {"one", "1"}, {"two", Noise(5000, 2)}};
    UpdateTest::WritePackage(path, files, false, false);
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0, &archive));
    {
        EntryReader reader(archive, {"empty", "one", "two"}, 2);
        reader.Start();
        while (EntryReader::File* file = reader.Next()) reader.Done(file);
        std::string name;
        int32_t unchecked = -1;
        EXPECT_TRUE(reader.WaitChecked(&name, &unchecked)) << name;
        EXPECT_EQ(unchecked, 2);
    }
    VFileCloseArchive(archive);
}

// A quit while a file larger than many pieces is loaded ends the load
// within a piece, with a reader thread or without: little more is read
// after the quit, the file is never handed out, and the reader's end (its
// threads joined) follows at once.
TEST(EntryReaderTest, AQuitEndsTheLoadOfALargeFileWithinAPiece) {
    namespace F = Valdrex::File;
    Testing::TempDir dir;
    const std::string path = dir.At("package.vlq");
    const uint64_t large = 20u << 20;
    UpdateTest::WritePackage(path, {{"small", "s"}, {"large", Noise(large, 7)}}, false);
    const struct Case {
        const char* what;
        bool start;
        int digestThreads;
    } cases[] = {
        {"a reader thread and a digest thread", true, 1},
        {"a reader thread that checks", true, 0},
        {"no threads", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0, &archive));
        Valdrex::RunControl::QuitFlag quit;
        std::atomic<uint64_t> read{0};
        std::atomic<uint64_t> readAfterQuit{0};
        // The quit comes once a fifth of the large file was read.
        F::Testing::RecordingLayer counter("counter");
        counter.SetScript(F::FILEOP_READ, [&](F::Layer** self, F::OperationBlock* block) {
            if (quit.load()) readAfterQuit += block->count;
            if ((read += block->count) >= large / 5) quit.store(true);
            return F::DispatchNext(self, block);
        });
        F::PushLayer(F::GetStackTop(), counter.Table());
        Valdrex::RunControl::SetQuitFlag(&quit);
        std::vector<std::string> handedOut;
        {
            EntryReader reader(archive, {"small", "large"}, c.digestThreads, EntryReader::kDefaultBudgetBytes, 1);
            if (c.start) reader.Start();
            while (EntryReader::File* file = reader.Next()) {
                handedOut.push_back(file->name);
                reader.Done(file);
            }
        }
        Valdrex::RunControl::SetQuitFlag(nullptr);
        F::PopLayer(F::GetStackTop(), counter.Table());
        F::Testing::RecordingLayer::ClearLog();
        VFileCloseArchive(archive);
        EXPECT_TRUE(quit.load());
        EXPECT_EQ(std::count(handedOut.begin(), handedOut.end(), "large"), 0);
        EXPECT_LE(readAfterQuit.load(), 2u << 20) << "the load went on after the quit";
    }
}

}  // namespace
