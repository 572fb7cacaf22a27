// HTTP requests of the core library. A DownloadCallback
// (download_callback.h) describes one request completely and receives its
// events; DownloadURL runs it on the calling thread or on one of the
// module's request threads (url_download.cpp).
#pragma once

#include "core/url/download_callback.h"

#include <memory>

namespace Valdrex {
namespace URL {
namespace Detail {
class Transfer;
class ThreadLoop;
}  // namespace Detail

// Runs one request for `url` (http or https). Synchronous: true only when
// the answer was 2xx, its body fit kMaxSynchronousBodyBytes and OnData
// accepted it. Asynchronous: true when
// the request was handed to a request thread; the callback must then stay
// alive until OnComplete. False before any request is made (a URL that does
// not parse or is not http/https, a reversed or negative byte range, a
// method or header that would break the request) delivers nothing.
bool DownloadURL(const char* url, DownloadCallback* callback);

// A streaming request driven by the thread that starts it instead of a
// request thread: its body arrives in blocks, as an asynchronous request's
// does, but only while that thread drives it, so the thread can copy each
// block straight where it belongs and hold the body back (HoldsData) while
// it does other work; the socket's buffers then fill and the server waits.
// The callback is called on this thread only, and its OnComplete exactly
// once: at the latest when the ThreadTransfer goes (DOWNLOAD_CANCELLED).
class ThreadTransfer {
public:
    // Null when the request was refused before it was made (as DownloadURL
    // answers false). The callback must not be synchronous.
    static std::unique_ptr<ThreadTransfer> Start(const char* url, DownloadCallback* callback);
    ~ThreadTransfer();
    ThreadTransfer(const ThreadTransfer&) = delete;
    ThreadTransfer& operator=(const ThreadTransfer&) = delete;

    // The thread is back to drive the request: a body held back flows
    // again, and the idle time-out counts from now, not from before the
    // thread went away.
    void Resume();
    // Moves the request on as far as it can go without waiting.
    void Perform();
    // Waits at most `milliseconds` (and at most until the idle time-out or
    // the next look at a cancellation) for the request to have more to do.
    void Wait(int milliseconds);
    bool Completed() const;

private:
    explicit ThreadTransfer(std::unique_ptr<Detail::Transfer> transfer);

    std::unique_ptr<Detail::Transfer> m_transfer;
    std::unique_ptr<Detail::ThreadLoop> m_loop;
};

// Starts libcurl's global state. The core's static initialisation calls it,
// before any thread exists; calling it again does nothing.
void Initialize();

}  // namespace URL
}  // namespace Valdrex
