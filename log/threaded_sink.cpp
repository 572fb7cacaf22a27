#include "log/threaded_sink.h"

#include "log/format_entry.h"

namespace hcy {
namespace log {

ThreadedSink::~ThreadedSink() {
    ThreadedSink::Stop();
}

void ThreadedSink::Start() {
    if (worker_.joinable()) return;
    Queue* queue = new Queue();
    delete queue_.exchange(queue);
    worker_ = std::thread([this, queue] { Drain(queue); });
}

void ThreadedSink::Stop() {
    if (!worker_.joinable()) return;
    std::thread worker = std::move(worker_);
    EndWorker(worker, queue_.exchange(nullptr));
}

void ThreadedSink::Flush() {
    if (!worker_.joinable()) return;
    Queue* fresh = new Queue();
    std::thread worker = std::move(worker_);
    EndWorker(worker, queue_.exchange(fresh));
    worker_ = std::thread([this, fresh] { Drain(fresh); });
}

void ThreadedSink::Log(const Entry& entry) {
    Queue* queue = queue_.load();
    if (queue == nullptr) return;
    queue->Push(new Entry(entry));
}

void ThreadedSink::Drain(Queue* queue) {
    for (;;) {
        Entry* entry = nullptr;
        if (!queue->BlockingPop(entry)) continue;
        if (entry == nullptr) return;
        try {
            Write(*entry);
        } catch (...) {
            // A line that cannot be written is dropped; the worker goes on.
        }
        delete entry;
    }
}

void ThreadedSink::EndWorker(std::thread& worker, Queue* queue) {
    queue->Push(nullptr);
    worker.join();
    // Nothing is left behind the end marker unless Log overlapped Stop.
    Entry* rest = nullptr;
    while (queue->TryPop(rest)) delete rest;
    delete queue;
}

StreamSink::StreamSink(std::ostream& out) : out_(&out) {}

StreamSink::~StreamSink() {
    // The worker ends while this object is whole, since it calls Write.
    ThreadedSink::Stop();
    out_->flush();
}

void StreamSink::Write(const Entry& entry) {
    FormatEntry(*out_, entry) << '\n';
    out_->flush();
}

void StreamSink::Flush() {
    ThreadedSink::Flush();
    out_->flush();
}

}  // namespace log
}  // namespace hcy
