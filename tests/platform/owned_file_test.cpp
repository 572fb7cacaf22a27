/*
 * Tries the bounded file reader on real files in a temporary folder. One test follows the text,
 * owner and write permissions it reports, the other the distinct answers for paths it will not or
 * cannot read. Where a read is turned down, the caller's text has to stay as it was.
 */
#include "platform/owned_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace Platform {
namespace {

TEST(OwnedFile, ReadsTextOwnerAndWriters) {
    Testing::TempDir dir;
    const std::string path = dir.Write("options", "a=1\n");
    // Group or other write permission clears the flag, as in 0664 and 0646; being readable by
    // others, as in 0644, does not.
    const struct {
        mode_t mode;
        bool ownerOnly;
    } cases[] = {{0644, true}, {0600, true}, {0664, false}, {0646, false}, {0444, true}};
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        OwnedFileText file;
        ASSERT_EQ(ReadOwnedFile(path, 100, &file), OwnedFileResult::Read);
        EXPECT_EQ(file.text, "a=1\n");
        EXPECT_EQ(file.owner, ::getuid());
        EXPECT_EQ(file.writableByOwnerOnly, c.ownerOnly) << std::oct << c.mode;
    }
}

TEST(OwnedFile, RefusesWhatIsNotASmallRegularFile) {
    Testing::TempDir dir;
    // One byte over the limit of 100 passed below.
    const std::string path = dir.Write("big", std::string(101, 'x'));
    OwnedFileText file;
    file.text = "kept";
    EXPECT_EQ(ReadOwnedFile(path, 100, &file), OwnedFileResult::Refused);
    EXPECT_EQ(file.text, "kept");
    EXPECT_EQ(ReadOwnedFile(dir.path(), 100, &file), OwnedFileResult::Refused);
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain
    // blocking open would hang the test.
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadOwnedFile(fifo, 100, &file), OwnedFileResult::Refused);
    EXPECT_EQ(ReadOwnedFile(dir.path() + "/missing", 100, &file), OwnedFileResult::Missing);
    // A path below a regular file counts as Missing, like an absent name, while the empty path is
    // Failed.
    EXPECT_EQ(ReadOwnedFile(path + "/below", 100, &file), OwnedFileResult::Missing);
    EXPECT_EQ(ReadOwnedFile("", 100, &file), OwnedFileResult::Failed);

    // A link at the name is followed only when the caller lets it.
    const std::string small = dir.Write("small", "a=1\n");
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(::symlink(small.c_str(), link.c_str()), 0);
    EXPECT_EQ(ReadOwnedFile(link, 100, &file, OwnedFileLink::Refuse), OwnedFileResult::Link);
    EXPECT_EQ(file.text, "kept");
    EXPECT_EQ(ReadOwnedFile(link, 100, &file), OwnedFileResult::Read);
    EXPECT_EQ(file.text, "a=1\n");
}

}  // namespace
}  // namespace Platform
