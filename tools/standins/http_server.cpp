/*
 * Picks the answer for each request and keeps the log that tests read, while HttpServer forwards
 * its calls to an engine and that engine's ScriptBook. The engine's threads call Take, then
 * HoldAnswer, which waits out a delay or stall. One mutex guards scripts, responders, counts, log
 * and stop flag, so a test may change or read them while requests are served. Stopping is one-way:
 * SignalStop wakes the waiters, then the engine joins its threads.
 */
#include "tools/standins/http_server.h"

#include "tools/standins/http_script.h"

#include <strings.h>

namespace Standins {

std::string LoggedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

// Tells a missing header from an empty one, for which Header returns the same empty string.
size_t LoggedRequest::HeaderCount(const std::string& name) const {
    size_t n = 0;
    for (const auto& entry : headers)
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) ++n;
    return n;
}

ScriptBook::ScriptBook() { m_default.status = 404; }

// Replaces the path's answers but not its request count: after two requests, the next one gets
// answers[2], or the last if there are fewer.
void ScriptBook::Script(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[path] = std::move(answers);
}

void ScriptBook::SetDefault(Answer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = std::move(answer);
}

void ScriptBook::SetResponder(const std::string& path, HttpServer::Responder responder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responders[path] = std::move(responder);
}

void ScriptBook::SetAnyPathResponder(HttpServer::Responder responder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_anyPathResponder = std::move(responder);
}

Answer ScriptBook::Take(LoggedRequest request) {
    Answer answer;
    HttpServer::Responder responder;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t number = m_counts[request.path]++;
        answer = m_default;
        auto it = m_scripts.find(request.path);
        // An empty script leaves the default in place. With two answers, requests 0, 1, 2 and 3
        // get answers 0, 1, 1 and 1.
        if (it != m_scripts.end() && !it->second.empty())
            answer = it->second[std::min(number, it->second.size() - 1)];
        auto r = m_responders.find(request.path);
        responder = r != m_responders.end() ? r->second : m_anyPathResponder;
        // Logged before the responder runs and before any delay, so a request is visible while its
        // answer is pending.
        m_log.push_back(request);
    }
    // Outside the lock: a responder may take its time or ask the book.
    if (responder) answer = responder(request, std::move(answer));
    // Comes after the responder, so its redirects are corrected too: 200 becomes 302, 301 stays.
    if (!answer.redirect.empty() && (answer.status < 300 || answer.status > 399)) answer.status = 302;
    return answer;
}

std::vector<LoggedRequest> ScriptBook::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

size_t ScriptBook::Count(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_counts.find(path);
    return it == m_counts.end() ? 0 : it->second;
}

bool ScriptBook::WaitForStop(std::optional<std::chrono::milliseconds> duration) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!duration) {
        m_stopped.wait(lock, [this] { return m_stopping; });
        return true;
    }
    // Returns the flag's value, so a stop signalled earlier gives true at once and a timeout gives
    // false.
    return m_stopped.wait_for(lock, *duration, [this] { return m_stopping; });
}

void ScriptBook::SignalStop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
}

bool ScriptBook::Stopping() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

bool HoldAnswer(ScriptBook& book, const Answer& answer) {
    if (answer.stall) {
        book.WaitForStop(std::nullopt);
        return false;
    }
    if (answer.delay.count() > 0 && book.WaitForStop(answer.delay)) return false;
    return true;
}

HttpServer::HttpServer(Mode mode, int port)
    : m_impl(mode == Mode::Raw ? MakeRawEngine(port) : MakeLibraryEngine(port)) {}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Port() const { return m_impl->Port(); }

std::string HttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

void HttpServer::Script(const std::string& path, std::vector<Answer> answers) {
    m_impl->book.Script(path, std::move(answers));
}

void HttpServer::SetDefaultAnswer(Answer answer) { m_impl->book.SetDefault(std::move(answer)); }

void HttpServer::SetResponder(const std::string& path, Responder responder) {
    m_impl->book.SetResponder(path, std::move(responder));
}

void HttpServer::SetResponder(Responder responder) { m_impl->book.SetAnyPathResponder(std::move(responder)); }

void HttpServer::SetKeepAlive(bool on) { m_impl->book.SetKeepAlive(on); }

std::vector<LoggedRequest> HttpServer::Requests() const { return m_impl->book.Requests(); }

size_t HttpServer::RequestCount(const std::string& path) const { return m_impl->book.Count(path); }

void HttpServer::Stop() {
    // Signal first: the raw engine's acceptor ends only once the flag is set, and stalled answers
    // wait for it.
    m_impl->book.SignalStop();
    m_impl->Stop();
}

}  // namespace Standins
