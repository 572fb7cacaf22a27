// Writes the extractor's staged files on threads of their own ("Extractor
// Writer"), so that the extractor's thread, which creates the files in
// their order, does not also carry every byte into the file system. On a
// busy machine each of the program's threads gets only its share of a
// core, and a thread that did all the writing made the staging wait for
// it; spread over a few threads, the copies overlap the creations.
//
// A job is a created file's descriptor and the bytes it gets; a writer
// writes them, closes the file and calls the job's done function (which
// gives the bytes back). The first failure in the order of the jobs is
// kept; once there is one, or the program quits, the jobs not yet begun
// are closed unwritten (their done functions still run). Without threads,
// Submit writes on the calling thread.
//
// Thread safety: Start, Submit, Drain, Failed and PendingBytes are called
// by one thread, the extractor's; the done functions run on the writers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Valdrex {
namespace Thread {
struct ThreadHandle;
}
}  // namespace Valdrex

namespace Bootstrapper {

class FileWriters {
public:
    struct Job {
        int fd = -1;  // owned: closed once written or passed over
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        size_t order = 0;  // the file's place in the extraction
        std::string path;  // for the error's report
        std::function<void()> done;
    };
    struct Failure {
        size_t order = 0;
        int error = 0;  // errno of the write
        std::string path;
        uint64_t size = 0;
    };

    // Jobs queued beyond the ones being written: each holds an open file
    // (with the extractor's kept folders well below the usual limit of
    // 1024 descriptors), and enough of them ride out a writer's wait for
    // a core.
    static constexpr size_t kMostQueued = 256;

    explicit FileWriters(int threads);
    ~FileWriters();
    FileWriters(const FileWriters&) = delete;
    FileWriters& operator=(const FileWriters&) = delete;

    // Starts the threads; without them (none asked, or the system refused
    // one) Submit writes itself.
    void Start();
    // Queues the job, waiting while kMostQueued are queued.
    void Submit(Job job);
    // Waits until every job submitted is done.
    void Drain();
    // The failure of the earliest job that failed so far.
    bool Failed(Failure* failure);
    // The bytes of the jobs not yet written: the free space the volume
    // shows does not count them yet.
    uint64_t PendingBytes();

    // The writer threads the cores leave beside the extractor's thread and
    // the entry reader's threads; 0 writes on the extractor's thread.
    static int SpareWriterThreads();

private:
    static int32_t WriterMain(void* self);
    void WriteAll();
    // Writes (or passes over) one job and settles it; mutex not held.
    void Run(Job& job, bool skip);
    void Note(const Job& job, int error);

    const int threadCount_;
    std::vector<Valdrex::Thread::ThreadHandle*> threads_;

    std::mutex mutex_;
    std::condition_variable work_;  // writers: a job came, or the end
    std::condition_variable room_;  // Submit, Drain: a job was done
    std::deque<Job> queue_;
    size_t busy_ = 0;  // jobs taken and not yet done
    uint64_t pending_ = 0;
    bool ending_ = false;
    bool failed_ = false;
    Failure failure_;
};

}  // namespace Bootstrapper
