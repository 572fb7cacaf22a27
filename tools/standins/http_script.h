// The script and request log shared by both serving modes of HttpServer.
#pragma once

#include "tools/standins/http_server.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace Standins {

class ScriptBook {
public:
    ScriptBook();

    void Script(const std::string& path, std::vector<Answer> answers);
    void SetDefault(Answer answer);
    void SetResponder(const std::string& path, HttpServer::Responder responder);
    void SetAnyPathResponder(HttpServer::Responder responder);
    // Logs the request and returns the answer for its number on its path.
    Answer Take(LoggedRequest request);

    std::vector<LoggedRequest> Requests() const;
    size_t Count(const std::string& path) const;

    // Waits `duration` (forever when null); true when the server stops first.
    bool WaitForStop(std::optional<std::chrono::milliseconds> duration);
    void SignalStop();
    bool Stopping() const;
    void SetKeepAlive(bool on) { m_keepAlive = on; }
    bool KeepAlive() const { return m_keepAlive; }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
    std::atomic<bool> m_keepAlive{false};
    std::map<std::string, std::vector<Answer>> m_scripts;
    std::map<std::string, HttpServer::Responder> m_responders;
    std::map<std::string, size_t> m_counts;
    Answer m_default;
    HttpServer::Responder m_anyPathResponder;
    std::vector<LoggedRequest> m_log;
};

// Holds an answer's delay or stall; false when the server stopped meanwhile.
bool HoldAnswer(ScriptBook& book, const Answer& answer);

class HttpServer::Impl {
public:
    virtual ~Impl() = default;
    virtual int Port() const = 0;
    virtual void Stop() = 0;
    ScriptBook book;
};

// Port 0: any free one.
std::unique_ptr<HttpServer::Impl> MakeLibraryEngine(int port);
std::unique_ptr<HttpServer::Impl> MakeRawEngine(int port);

}  // namespace Standins
