#include "bootstrapper/update/file_writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using Bootstrapper::FileWriters;

struct Written {
    std::string path;
    std::string bytes;
};

// Jobs of files in `dir`; the one at each place in `readOnly` is opened
// for reading only, so that its write fails.
std::vector<FileWriters::Job> Jobs(Testing::TempDir& dir, const std::vector<Written>& files,
                                   const std::vector<size_t>& readOnly, std::atomic<int>* done) {
    std::vector<FileWriters::Job> jobs;
    for (size_t i = 0; i < files.size(); ++i) {
        bool failing = false;
        for (size_t r : readOnly) failing = failing || r == i;
        const std::string path = dir.path() + "/" + files[i].path;
        FileWriters::Job job;
        job.fd = ::open(path.c_str(), (failing ? O_RDONLY : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        job.data = reinterpret_cast<const uint8_t*>(files[i].bytes.data());
        job.size = files[i].bytes.size();
        job.order = i;
        job.path = path;
        job.done = [done] { ++*done; };
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// Whatever the number of writer threads (none: the caller writes), every
// file gets its bytes, every job's done function runs once and nothing is
// left counted as pending; a failing write is the failure of its own file,
// the earliest of several, and carries the system's error.
TEST(FileWritersTest, EveryFileIsWrittenAndTheEarliestFailureIsKept) {
    std::vector<Written> files;
    for (int i = 0; i < 200; ++i) files.push_back({"f" + std::to_string(i), std::string(i * 331 % 70000, 'a' + i % 26)});
    for (int threads : {0, 1, 2}) {
        SCOPED_TRACE(threads);
        {
            Testing::TempDir dir;
            std::atomic<int> done{0};
            FileWriters writers(threads);
            writers.Start();
            for (FileWriters::Job& job : Jobs(dir, files, {}, &done)) writers.Submit(std::move(job));
            writers.Drain();
            EXPECT_EQ(done.load(), static_cast<int>(files.size()));
            EXPECT_EQ(writers.PendingBytes(), 0u);
            EXPECT_FALSE(writers.Failed(nullptr));
            for (const Written& file : files)
                EXPECT_EQ(Testing::TempDir::Read(dir.path() + "/" + file.path), file.bytes) << file.path;
        }
        {
            Testing::TempDir dir;
            std::atomic<int> done{0};
            FileWriters writers(threads);
            writers.Start();
            for (FileWriters::Job& job : Jobs(dir, files, {37, 120}, &done)) writers.Submit(std::move(job));
            writers.Drain();
            EXPECT_EQ(done.load(), static_cast<int>(files.size()));
            FileWriters::Failure failure;
            ASSERT_TRUE(writers.Failed(&failure));
            EXPECT_EQ(failure.order, 37u);
            EXPECT_EQ(failure.error, EBADF);
            EXPECT_EQ(failure.path, dir.path() + "/f37");
            EXPECT_EQ(failure.size, files[37].bytes.size());
            // The files before the failure are whole.
            for (size_t i = 0; i < 37; ++i)
                EXPECT_EQ(Testing::TempDir::Read(dir.path() + "/" + files[i].path), files[i].bytes);
        }
    }
}

// Once a write failed, the jobs that come after it are closed unwritten.
TEST(FileWritersTest, JobsAfterAFailureAreNotWritten) {
    Testing::TempDir dir;
    std::vector<Written> files = {{"a", "first"}, {"b", "fails"}, {"c", "after"}};
    std::atomic<int> done{0};
    FileWriters writers(0);
    writers.Start();
    for (FileWriters::Job& job : Jobs(dir, files, {1}, &done)) writers.Submit(std::move(job));
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(Testing::TempDir::Read(dir.path() + "/a"), "first");
    EXPECT_EQ(Testing::TempDir::Read(dir.path() + "/c"), "");
}

}  // namespace
