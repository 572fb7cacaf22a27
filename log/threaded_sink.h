// A sink that can hand its entries to a worker thread through a blocking
// queue, and its subclass that writes lines to an output stream.
#pragma once

#include <atomic>
#include <ostream>
#include <thread>

#include "core/util/queue.h"
#include "log/sink.h"

namespace hcy {
namespace log {

// Stopped (no queue, no worker) until Start; then Log queues a copy of
// each entry and the worker writes it with the subclass's Write. While
// stopped, Log drops entries. Log, Stop and Flush must not overlap.
class ThreadedSink : public Sink {
public:
    ThreadedSink() = default;
    ~ThreadedSink() override;

    // Starts the worker; does nothing when it already runs.
    void Start() override;
    // Lets the worker write everything queued so far, then ends it.
    void Stop() override;
    // Writes everything logged so far and starts a fresh worker.
    void Flush() override;
    void Log(const Entry& entry) override;

protected:
    using Queue = Valdrex::Util::BlockingQueue<Entry*>;

private:
    void Drain(Queue* queue);
    // Pushes the end marker, waits for the worker and frees the queue.
    void EndWorker(std::thread& worker, Queue* queue);

    std::atomic<Queue*> queue_{nullptr};
    std::thread worker_;
};

// Writes each entry as one line and flushes the stream after it. The stream
// is not owned and must outlive the sink.
class StreamSink : public ThreadedSink {
public:
    explicit StreamSink(std::ostream& out);
    ~StreamSink() override;

    void Write(const Entry& entry) override;
    void Flush() override;

private:
    std::ostream* out_;
};

}  // namespace log
}  // namespace hcy
