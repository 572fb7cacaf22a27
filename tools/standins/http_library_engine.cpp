// Library mode of HttpServer: cpp-httplib with one request per connection,
// so that stopping never waits on an idle keep-alive connection.
#include "tools/standins/http_script.h"

#include <httplib.h>

#include <stdexcept>
#include <thread>

namespace Standins {
namespace {

class LibraryEngine final : public HttpServer::Impl {
public:
    explicit LibraryEngine(int port) {
        m_server.new_task_queue = [] { return new httplib::ThreadPool(4); };
        m_server.set_keep_alive_max_count(1);
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            Serve(request, response);
        };
        m_server.Get(".*", handler);
        m_server.Post(".*", handler);
        m_server.Put(".*", handler);
        m_server.Patch(".*", handler);
        m_server.Delete(".*", handler);
        m_server.Options(".*", handler);
        // A given port is this server's alone, never shared with another
        // one left there (the library's default lets a second bind it too).
        if (port != 0) {
            m_server.set_socket_options([](socket_t socket) {
                int yes = 1;
                setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            });
        }
        m_port = port == 0 ? m_server.bind_to_any_port("127.0.0.1")
                           : (m_server.bind_to_port("127.0.0.1", port) ? port : -1);
        if (m_port <= 0) throw std::runtime_error("HttpServer: cannot bind 127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() does nothing until the server runs, so wait for that.
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    ~LibraryEngine() override { Stop(); }

    int Port() const override { return m_port; }

    void Stop() override {
        if (!m_thread.joinable()) return;
        m_server.stop();
        m_thread.join();
    }

private:
    void Serve(const httplib::Request& request, httplib::Response& response) {
        LoggedRequest logged;
        logged.method = request.method;
        logged.path = request.path;
        logged.target = request.target;
        logged.body = request.body;
        for (const auto& header : request.headers) logged.headers.emplace_back(header.first, header.second);
        const Answer answer = book.Take(std::move(logged));
        if (!HoldAnswer(book, answer)) {
            response.status = 503;
            return;
        }
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.headers.emplace(name, value);
        if (!answer.redirect.empty()) response.headers.emplace("Location", answer.redirect);
        response.body = answer.body;
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<HttpServer::Impl> MakeLibraryEngine(int port) { return std::make_unique<LibraryEngine>(port); }

}  // namespace Standins
