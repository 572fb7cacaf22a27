// First-in, first-out queues that carry work between threads: every
// operation runs under the queue's recursive mutex. BlockingQueue adds an
// auto-reset event so that one consumer can sleep until an item arrives.
#pragma once

#include "core/lock/event.h"
#include "core/lock/mutex.h"

#include <deque>

namespace Valdrex {
namespace Util {

template <class T>
class ThreadSafeQueue {
public:
    using Mutex = Lock::RMutex;
    using Items = std::deque<T>;
    using Position = typename Items::iterator;

    ThreadSafeQueue() = default;
    virtual ~ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    // Appends a copy at the back.
    virtual void Push(const T& item) {
        Lock::AutoLock hold(m_lock);
        m_items.push_back(item);
    }

    // The front position (end when empty); not protected once returned.
    virtual Position Front() {
        Lock::AutoLock hold(m_lock);
        return m_items.begin();
    }

    // Moves the front item into `out` and removes it; false (and `out`
    // unchanged) when the queue is empty.
    virtual bool TryPop(T& out) {
        Lock::AutoLock hold(m_lock);
        if (m_items.empty()) return false;
        out = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

    // Removes and destroys the front item; false when there was none.
    virtual bool Pop() {
        Lock::AutoLock hold(m_lock);
        if (m_items.empty()) return false;
        m_items.pop_front();
        return true;
    }

    // Exchanges the whole content with `out` (expected empty): the caller gets
    // every item in order and runs them outside the lock.
    void TakeAll(Items& out) {
        Lock::AutoLock hold(m_lock);
        m_items.swap(out);
    }

protected:
    Mutex m_lock;
    Items m_items;
};

// Wake-up contract: a push signals only when it makes the queue go from
// empty to one item, and the owner may signal directly to wake the
// consumer. BlockingPop waits only on an empty queue and returns false when
// the queue is still empty after the wake-up; consumers loop and test their
// own stop condition on every turn. One consumer per queue.
template <class T>
class BlockingQueue : public ThreadSafeQueue<T> {
public:
    BlockingQueue() { Lock::CreateEvent(m_event); }
    // The owner stops and joins the consumer before the queue goes.
    ~BlockingQueue() override { Lock::CloseEvent(m_event); }

    void Push(const T& item) override {
        Lock::AutoLock hold(this->m_lock);
        this->m_items.push_back(item);
        if (this->m_items.size() == 1) Lock::SignalEvent(m_event);
    }

    // Waits (without a time-out) when the queue is empty, then takes the
    // front item as TryPop does.
    virtual bool BlockingPop(T& out) {
        bool empty = false;
        {
            Lock::AutoLock hold(this->m_lock);
            empty = this->m_items.empty();
        }
        if (empty) Lock::WaitEvent(m_event);
        return this->TryPop(out);
    }

    // For the owner: signal it to wake the consumer.
    Lock::Event& GetEvent() { return m_event; }

private:
    Lock::Event m_event;
};

}  // namespace Util
}  // namespace Valdrex
