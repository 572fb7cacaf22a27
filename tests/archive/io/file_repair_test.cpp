/*
 * Checks which byte range MarkFileForRepair reports as missing, and what it writes to the repair
 * log. The test builds an archive and a file entry by hand, calls the function with no locality,
 * with a streaming one and with one that refuses, and then reads the log.
 */
#include "archive/handle/archive_manager.h"
#include "archive/io/archive_file.h"
#include "archive/io/file_repair.h"
#include "archive/io/io_stack.h"
#include "archive/io/range_locality.h"
#include "archive/table/le_bytes.h"
#include "core/file/file_api.h"
#include "core/log/core_log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Valdrex::Vellio;

class FakeStreaming : public RangeLocality {
public:
    bool IsStreamed(Valdrex::File::FileHandle*) override { return streamed; }
    bool IsRangePresent(Valdrex::File::FileHandle*, uint64_t, uint64_t) override { return true; }
    // Records the range before answering, so a refused request is kept as well.
    bool MarkRangeMissing(Valdrex::File::FileHandle*, uint64_t offset, uint64_t length) override {
        marked.emplace_back(offset, length);
        return streamed;
    }
    bool streamed = true;
    std::vector<std::pair<uint64_t, uint64_t>> marked;
};

TEST(FileRepair, MarksTheStoredRangeWithItsMd5Table) {
    Testing::TempDir dir;
    const std::string path = dir.Write("data.vlq", std::string(0x9000, 'x'));
    VellioArchive* a = NewArchiveObject(0);
    Le::Put32(a->header + 4, 208);
    Le::Put32(a->header + 108, 0x4000);
    ArchiveFile* data = CreateArchiveFile(nullptr, nullptr, nullptr, 0);
    data->stack = GetIOStack(IO_STACK_PLAIN);
    // The archive is not opened through the library, so its data file is opened directly with a
    // request to the plain stack.
    IORequest open;
    open.code = IO_OPEN;
    open.name = path.c_str();
    open.openFlags = Valdrex::File::OPEN_READ | Valdrex::File::OPEN_EXISTING;
    ASSERT_TRUE(InvokeIO(data, &open));
    data->baseOffset = 0x200;
    a->file = MakeFileHandle(data);
    const HVARCHIVE h = RegisterArchive(a);

    ArchiveFile* f = CreateArchiveFile("file.bin", a, nullptr, 0);
    f->archive = a;
    f->entry.position = 0x1000;
    f->entry.storedSize = 0x4100;
    // The record only points at f, which has to be destroyed separately.
    HVFILERecord cell{f};

    ASSERT_TRUE(Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, dir.path().c_str()));
    FakeStreaming streaming;
    RangeLocality* previous = SetRangeLocality(nullptr);
    EXPECT_FALSE(MarkFileForRepair(&cell));  // no streaming: nothing can be marked
    SetRangeLocality(&streaming);
    EXPECT_TRUE(MarkFileForRepair(&cell));
    ASSERT_EQ(streaming.marked.size(), 1u);
    // The entry's position counts from the archive's start: 0x200 + 0x1000 = 0x1200, logged as
    // 4608.
    EXPECT_EQ(streaming.marked[0].first, 0x1200u);
    // The 0x4100 stored bytes take two pieces of up to 0x4000, each with a 16-byte MD5 digest,
    // hence 32 more and 16672 in the log.
    EXPECT_EQ(streaming.marked[0].second, 0x4100u + 32u);
    streaming.streamed = false;
    EXPECT_FALSE(MarkFileForRepair(&cell));
    SetRangeLocality(previous);
    // The log is closed before it is read, so that its lines are in the file.
    Valdrex::Log::CloseAll();
    Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, static_cast<const char*>(nullptr));
    const std::string log = Testing::TempDir::Read(dir.At(kRepairLogName));
    EXPECT_NE(log.find("Repair of file.bin: success, 4608, 16672\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Repair of file.bin: failed, 4608, 16672\n"), std::string::npos) << log;
    // The file refers to the archive, so it goes first.
    DestroyUnopenedArchiveFile(f);
    EXPECT_TRUE(VFileCloseArchive(h));
}

}  // namespace
