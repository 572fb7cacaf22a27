// One attempt of a server-list download at one server: sits between
// DownloadURL and the caller's callback, forwards every event to the caller
// while attached, counts the attempt in the server's statistics and signals
// its completion event at the first 2xx answer and at completion.
//
// The download leaves it when it moves on to the next server; from then
// on it refuses data and asks to be cancelled, so its request ends soon,
// and its completion still counts. A forward in progress holds the
// callback's own lock, so leaving waits for it and the caller's callback
// is never called after Leave has let it go.
//
// An attempt that has a next server to go to holds back a server fault
// that ends it before any answer (no connection, a 5xx, a dropped or timed
// out request): the caller sees nothing of it, the completion event comes
// at once and FailedOver tells the download to move on. Answers such as
// 404 still reach the caller.
//
// Counted: 2 references when made (the download loop and the running
// request); OnComplete drops the request's, the last Release deletes.
#pragma once

#include "core/lock/event.h"
#include "core/url/url_download.h"
#include "core/util/run_control.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace Valdrex {
namespace URL {

class ServerList;

class MultiServerCallback final : public DownloadCallback {
public:
    MultiServerCallback(DownloadCallback* inner, std::string serverUrl, std::string host, ServerList* list);
    ~MultiServerCallback() override;
    MultiServerCallback(const MultiServerCallback&) = delete;
    MultiServerCallback& operator=(const MultiServerCallback&) = delete;

    // Waits for the completion event until `deadlineNs` (on the run
    // clock): kDone when it came, kQuit at a quit.
    RunControl::WaitEnd WaitForCompletion(uint64_t deadlineNs);
    // Waits until the request has ended (its OnComplete ran): the bound is
    // the caller's idle time-out since the last byte, and after a quit a
    // short grace. False when it has not ended.
    bool AwaitEnd();
    void Release();
    // What a download that moves on from this attempt found, at once
    // with letting it go, unless its answer or its outcome reached the
    // caller already (then it stays attached). An attempt left with
    // nothing heard counts a time-out on its server's record, unless it
    // is left for a quit: the one place where either walk counts one.
    enum class Left { kForwarded, kFailedOver, kSilent };
    Left Leave(bool forQuit);
    bool Attached();
    // Lets the caller's callback go whatever reached it, for a download
    // that stops waiting for this attempt; true when the attempt's outcome
    // had reached the caller (else the caller has heard nothing of it).
    bool LetGo();
    // Called before the request starts when another server may follow.
    void HoldBackServerFaults();
    // True once a server fault was held back (the completion event came).
    bool FailedOver();
    // The completion event came: a 2xx answer, or the end.
    bool Settled();
    // Called before the request starts: `hook` runs with this attempt (on
    // the request thread, no lock held, the attempt still referenced by
    // its request) each time the completion event comes.
    void NotifyOnSettle(void (*hook)(MultiServerCallback*)) { m_onSettled = hook; }

    const char* GetIfModifiedSince() override;
    bool WantsBody() override;
    void OnLastModified(const char* text) override;
    void OnContentLength(int64_t length) override;
    bool OnContentRange(const char* text) override;
    void OnResponseOk() override;
    void OnStatusCode(int status) override;
    uint32_t GetTimeoutMs() override;
    std::pair<int64_t, int64_t> GetRange() override;
    const char* GetAuthorization() override;
    const Headers* GetHeaders() override;
    bool IsCancelled() override;
    bool IsSynchronous() override { return false; }
    void Wait() override;
    const char* GetPostData() override;
    const char* GetContentType() override;
    std::string GetMethod() override;
    bool IgnoredFlag() override;
    const char* GetUserAgent() override { return m_userAgent.c_str(); }
    Cookie GetCookie() override;
    bool DisableCookieHandling() override;
    bool OnConnected(const char* address, int port, const char* localAddress, int localPort) override;
    bool OnData(const char* bytes, size_t length) override;
    void OnComplete(DownloadStatus status) override;

private:
    std::mutex m_forward;           // held by every forward and by Detach
    DownloadCallback* m_inner;      // null once detached
    bool m_attached = true;
    bool m_holdBack = false;        // a server fault is kept from the caller
    bool m_answered = false;        // a 2xx answer was forwarded
    bool m_outcomeForwarded = false;  // the caller's OnComplete was called
    bool m_failedOver = false;
    bool m_settled = false;         // the completion event came
    std::mutex m_end;               // apart from m_forward: no forward ever waits on it
    bool m_ended = false;           // OnComplete ran (under m_end)
    std::condition_variable m_endedChanged;
    void (*m_onSettled)(MultiServerCallback*) = nullptr;
    bool m_statusHeld = false;      // the status code waits for the outcome
    int m_heldStatus = 0;
    Lock::Event m_completion;
    std::atomic<int32_t> m_refs{2};
    const std::string m_serverUrl;
    const std::string m_host;
    std::string m_userAgent;
    ServerList* m_list;             // counted
    const uint64_t m_startNs;
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_lastByteNs;  // the start, or the last byte's arrival
    bool m_headersBuilt = false;
    Headers m_headers;
};

}  // namespace URL
}  // namespace Valdrex
