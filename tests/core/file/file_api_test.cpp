/*
 * Exercises calls on paths and open handles as a caller sees them: what they return, and what they
 * leave in their out parameters on success and on refusal. Requests run either over the
 * process-wide stack, which the fixture resets around each test, or over a local holder whose
 * recording layer scripts the answers. A local holder is emptied before its recorder goes out of
 * scope.
 */
#include "core/file/file_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/recording_layer.h"
#include "tests/support/temp_dir.h"

namespace Valdrex {
namespace File {
namespace {

using Testing::RecordingLayer;
using ::Testing::TempDir;

class FileApi : public ::testing::Test {
protected:
    // The stack, the log and the error code outlive a single test; a leftover log entry would
    // break the exact log comparison at the end.
    void SetUp() override {
        ResetStackForTesting();
        RecordingLayer::ClearLog();
        SetErrorCode(0);
    }
    void TearDown() override { ResetStackForTesting(); }
    TempDir dir_;
};

TEST_F(FileApi, ReadAllAndSizes) {
    dir_.Write("m", "manifest");
    dir_.Write("e", "");
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open(dir_.At("m").c_str(), 0x1005, &h));
    char* data = nullptr;
    int64_t len = 0;
    ASSERT_TRUE(ReadAll(h, &data, &len));
    EXPECT_EQ(len, 8);
    // The length is 8, but the string compare also reads a ninth byte, so the buffer must be
    // terminated beyond the counted data.
    EXPECT_STREQ(data, "manifest");
    std::free(data);
    Close(h);
    ASSERT_TRUE(Open(dir_.At("e").c_str(), 0x1005, &h));
    // The pointer still holds the freed buffer, so it is cleared before the null check below can
    // mean anything. An empty file makes ReadAll fail, rather than succeed with length 0.
    data = nullptr;
    EXPECT_FALSE(ReadAll(h, &data, &len));
    EXPECT_EQ(data, nullptr);
    Close(h);
}

TEST_F(FileApi, CountsAfterAFailure) {
    dir_.Write("w", "abcd");
    FileHandle* h = nullptr;
    // A failed write leaves the caller's count alone; a failed read clears it.
    ASSERT_TRUE(Open(dir_.At("w").c_str(), 0x1005, &h));
    uint32_t n = 3;
    EXPECT_FALSE(Write(h, "xyz", 0, &n, 0));
    EXPECT_EQ(n, 3u);
    Close(h);
    n = 3;
    EXPECT_FALSE(Read(nullptr, nullptr, 0, &n, 0));
    EXPECT_EQ(n, 0u);

    // The counted form on a holder writes the count back only on success.
    RecordingLayer refuse("refuse");
    refuse.Answer(FILEOP_READ, false);
    Layer* holder = nullptr;
    PushLayer(&holder, refuse.Table());
    char buf[4];
    n = 4;
    EXPECT_FALSE(ReadOnStackCounted(&holder, nullptr, buf, 0, &n));
    EXPECT_EQ(n, 4u);
    AssignLayer(&holder, nullptr);
}

TEST_F(FileApi, RefusedRequestsGiveEmptyResults) {
    EXPECT_EQ(GetPathType(nullptr), PATH_NONE);
    EXPECT_EQ(GetPathTypeOnStack(nullptr, "/"), PATH_NONE);
    // Never null, so callers may read the record without a test.
    const FileInfo* refused = GetOpenFileInfo(nullptr);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->type, PATH_NONE);
    ASSERT_NE(GetOpenFileInfoExtended(nullptr), nullptr);
    EXPECT_EQ(GetFreeSpace(""), 0u);
}

// The OnStack forms run on the given holder, never on the process-wide stack.
TEST_F(FileApi, OnStackFormsUseTheGivenHolder) {
    RecordingLayer mine("mine");
    mine.SetScript(FILEOP_GET_PATH_TYPE, [](Layer**, OperationBlock* b) {
        b->info->type = PATH_DIRECTORY;
        return true;
    });
    mine.Answer(FILEOP_FLUSH, true);
    Layer* holder = nullptr;
    PushLayer(&holder, mine.Table());
    EXPECT_EQ(GetPathTypeOnStack(&holder, "/no/such/path"), PATH_DIRECTORY);
    // The process-wide stack finds no such path and leaves no "mine" entry, so both log entries
    // below come from the holder.
    EXPECT_EQ(GetPathType("/no/such/path"), PATH_NONE);
    EXPECT_TRUE(FlushOnStack(&holder, nullptr));
    EXPECT_EQ(RecordingLayer::Log(), (std::vector<RecordingLayer::Entry>{
                                         {"mine", FILEOP_GET_PATH_TYPE}, {"mine", FILEOP_FLUSH}}));
    AssignLayer(&holder, nullptr);
}

}  // namespace
}  // namespace File
}  // namespace Valdrex
