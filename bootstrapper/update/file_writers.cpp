/*
 * Passes file writes from one submitting thread to a few writer threads through a bounded queue.
 * Submit puts a job in, WriteAll takes it out, and Run writes it, closes its descriptor and calls
 * its done function; when no thread was started, Submit calls Run itself. The queue, the counters
 * and the kept failure share mutex_, which is released around the write. Failed gives the final
 * outcome only after Drain, since a job still in progress may yet fail.
 */
#include "bootstrapper/update/file_writers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "bootstrapper/update/entry_reader.h"
#include "core/thread/thread.h"
#include "core/util/run_control.h"

namespace Bootstrapper {

namespace {

constexpr int kMostWriterThreads = 2;

// 0, or the errno of the write that failed.
int WriteFully(int fd, const uint8_t* data, uint64_t size) {
    while (size > 0) {
        // A write may take fewer bytes than asked, so the loop moves on by what was taken; the cap
        // keeps the count within what ssize_t can return.
        const ssize_t n = ::write(fd, data, static_cast<size_t>(std::min<uint64_t>(size, SSIZE_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return ENOSPC;  // a write that takes nothing: the volume took no more
        if (n < 0) return errno;
        data += n;
        size -= static_cast<uint64_t>(n);
    }
    return 0;
}

}  // namespace

FileWriters::FileWriters(int threads) : threadCount_(std::max(0, threads)) {}

FileWriters::~FileWriters() {
    Drain();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ending_ = true;
    }
    work_.notify_all();
    for (Valdrex::Thread::ThreadHandle* thread : threads_) {
        Valdrex::Thread::Join(thread);
        Valdrex::Thread::Release(thread);
    }
}

int FileWriters::SpareWriterThreads() {
    // With 8 cores, 2 reader threads and 1 digest thread, 8 - 1 - 2 - 1 = 4 is clamped to 2; a
    // negative result gives 0.
    const int spare = Valdrex::Thread::GetCpuCount() - 1 - EntryReader::SpareReaderThreads() -
                      EntryReader::SpareDigestThreads();
    return std::clamp(spare, 0, kMostWriterThreads);
}

void FileWriters::Start() {
    for (int i = 0; i < threadCount_; ++i) {
        Valdrex::Thread::ThreadHandle* thread = nullptr;
        // A refusal ends the loop, but the threads already made stay in use.
        if (!Valdrex::Thread::Create(&FileWriters::WriterMain, this, &thread, "Extractor Writer")) break;
        threads_.push_back(thread);
    }
}

int32_t FileWriters::WriterMain(void* self) {
    static_cast<FileWriters*>(self)->WriteAll();
    return 0;
}

void FileWriters::Submit(Job job) {
    if (threads_.empty()) {
        bool skip = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            skip = failed_;
        }
        Run(job, skip || Valdrex::RunControl::QuitRequested());
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kMostQueued; });
    pending_ += job.size;
    queue_.push_back(std::move(job));
    work_.notify_one();
}

void FileWriters::WriteAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !queue_.empty() || ending_; });
        if (queue_.empty()) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // Counted before the lock is released: otherwise Drain could find the queue empty and
        // busy_ at 0 while this job is still unwritten.
        ++busy_;
        const bool skip = failed_;
        lock.unlock();
        room_.notify_one();
        Run(job, skip || Valdrex::RunControl::QuitRequested());
        lock.lock();
        --busy_;
        // Jobs passed over are taken off as well; the min keeps the unsigned count from wrapping
        // below 0.
        pending_ -= std::min(pending_, job.size);
        if (queue_.empty() && busy_ == 0) room_.notify_all();
    }
}

void FileWriters::Run(Job& job, bool skip) {
    const int error = skip ? 0 : WriteFully(job.fd, job.data, job.size);
    ::close(job.fd);
    job.fd = -1;
    if (error != 0) Note(job, error);
    // Comes last because the bytes behind job.data may be given back here, and after Note so that
    // a failure is already recorded.
    if (job.done) job.done();
}

void FileWriters::Note(const Job& job, int error) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Writers finish in no fixed order: if job 7 fails first and then job 3, job 3 replaces it,
    // and a later failure of job 5 is dropped.
    if (failed_ && failure_.order <= job.order) return;
    failed_ = true;
    failure_ = Failure{job.order, error, job.path, job.size};
}

void FileWriters::Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

bool FileWriters::Failed(Failure* failure) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (failed_ && failure != nullptr) *failure = failure_;
    return failed_;
}

uint64_t FileWriters::PendingBytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return pending_;
}

}  // namespace Bootstrapper
