// The fake agent: the program inside the stand-in Agent.app. It records
// how it was started (argument vector, in "Agent.runs" beside the bundle),
// reads "Agent.scenario" beside the bundle, binds 127.0.0.1, writes
// "Agent.dat" (its port) atomically once bound, serves HTTP and the named
// pipes "<Agent.app>.<port>.pipe" and "<Agent.app>.pipe", and logs every
// request as one JSON line in "Agent.requests": transport, method, path,
// which pipe ("port" or "plain", "tcp" for HTTP), whether the token was absent, valid or invalid (never its value), the
// other headers and the body, with a number; when the answer has gone
// out (or the connection was dropped) a line {"answered": n} (or
// {"dropped": n}) follows, so that a reader can tell a request sent again
// after its answer from one sent again blindly. It writes its pid to "Agent.pid" and exits
// when no request came for the scenario's idle time. The scenario's
// "record_folder" moves the runs, the request log and the pid file there;
// its "client_program" is started, without a shell, for each accepted
// game session.
#include "tools/standins/fake_agent/agent_model.h"
#include "tools/standins/record.h"

#include "json/reader.h"

#include <httplib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_lastRequestMs{0};
std::mutex g_logMutex;
std::string g_logFile;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// JSON string escapes as the project's reader takes them; other control
// bytes are written as the text "\\xNN".
std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\\\x%02x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::atomic<int64_t> g_nextRequestId{0};

void AppendLog(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_logMutex);
    const int fd = open(g_logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

// `how`: "answered" or "dropped".
void LogOutcome(int64_t id, const char* how) {
    AppendLog(std::string("{\"") + how + "\":" + std::to_string(id) + "}\n");
}

// The request's number in the log.
int64_t LogRequest(const std::string& via, const FakeAgent::Request& request, const std::string& verdict) {
    // Unique across restarts of the agent that write to the same log.
    const int64_t id = static_cast<int64_t>(getpid()) * 1000000 + g_nextRequestId.fetch_add(1);
    std::string line = "{\"id\":" + std::to_string(id) + ",\"transport\":\"" + request.transport + "\",\"via\":\"" + via + "\",\"method\":\"" + Escape(request.method) +
                       "\",\"path\":\"" + Escape(request.path) + "\",\"token\":\"" + verdict + "\",\"headers\":{";
    bool first = true;
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "authorization") continue;  // token values are never written down
        line += (first ? "\"" : ",\"") + Escape(name) + "\":\"" + Escape(value) + "\"";
        first = false;
    }
    line += "},\"body\":\"" + Escape(request.body) + "\"}\n";
    AppendLog(line);
    return id;
}

bool WriteAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Starts the client of a game session: argument vector as given, none of
// our descriptors but the standard streams, reaped when it ends. The log
// says how each start went ({"client_started":pid}, then
// {"client_exited":status}, or {"client_failed":reason}): the client
// records its run on its own, after the answer may have gone out.
void StartClient(const std::vector<std::string>& launch) {
    std::vector<char*> argv;
    for (const std::string& argument : launch) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "fake agent: cannot start the client %s: %s\n", argv[0], std::strerror(error));
        AppendLog("{\"client_failed\":\"" + Escape(launch[0] + ": " + std::strerror(error)) + "\"}\n");
        return;
    }
    AppendLog("{\"client_started\":" + std::to_string(pid) + "}\n");
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        AppendLog("{\"client_exited\":" + std::to_string(status) + "}\n");
    }).detach();
}

bool ReadFull(int fd, char* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = recv(fd, buffer + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

uint32_t ReadLittleEndian(const unsigned char* b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

void AppendLittleEndian(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// method NUL path NUL {key ":" value LF}* NUL body NUL
bool ParsePayload(const std::string& payload, FakeAgent::Request& request) {
    const size_t a = payload.find('\0');
    const size_t b = a == std::string::npos ? a : payload.find('\0', a + 1);
    const size_t c = b == std::string::npos ? b : payload.find('\0', b + 1);
    if (c == std::string::npos || payload.size() < c + 2 || payload.back() != '\0') return false;
    request.method = payload.substr(0, a);
    request.path = payload.substr(a + 1, b - a - 1);
    std::istringstream lines(payload.substr(b + 1, c - b - 1));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos) request.headers[line.substr(0, colon)] = line.substr(colon + 1);
    }
    request.body = payload.substr(c + 1, payload.size() - c - 2);
    return true;
}

void ServePipeClient(int fd, FakeAgent::Model* model, std::string via) {
    for (;;) {
        unsigned char header[4];
        if (!ReadFull(fd, reinterpret_cast<char*>(header), sizeof header)) break;
        const uint32_t length = ReadLittleEndian(header);
        if (length == 0 || length > (16u << 20)) break;
        std::string payload(length, '\0');
        if (!ReadFull(fd, payload.data(), length)) break;
        g_lastRequestMs.store(NowMs());
        FakeAgent::Request request;
        if (!ParsePayload(payload, request)) break;
        request.transport = "pipe";
        const int64_t id = LogRequest(via, request, model->TokenVerdict(request));
        const FakeAgent::Answer answer = model->Handle(request);
        if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
        if (answer.drop) {
            LogOutcome(id, "dropped");
            break;
        }
        if (!answer.launch.empty()) StartClient(answer.launch);
        std::string reply;
        AppendLittleEndian(reply, static_cast<uint32_t>(answer.status));
        reply += answer.body;
        reply += '\0';
        std::string frame;
        AppendLittleEndian(frame, static_cast<uint32_t>(reply.size()));
        frame += reply;
        bool sent = true;
        if (answer.trickleMs > 0) {
            for (size_t i = 0; i < frame.size() && sent; ++i) {
                sent = SendAll(fd, frame.substr(i, 1));
                if (sent && i + 1 < frame.size())
                    std::this_thread::sleep_for(std::chrono::milliseconds(answer.trickleMs));
            }
        } else {
            sent = SendAll(fd, frame);
        }
        LogOutcome(id, sent ? "answered" : "dropped");
        if (!sent) break;
    }
    close(fd);
}

int ListenPipe(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    unlink(name.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void ServePipe(int listener, FakeAgent::Model* model, std::string via) {
    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread(ServePipeClient, client, model, via).detach();
    }
}

// An ephemeral port, free when this returns.
int UnusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    Standins::RecordedRun run = Standins::CurrentRun("agent", argc, argv);
    // .../X/Agent.app/Contents/MacOS/Agent -> .../X/Agent.app
    std::string bundle = run.executable;
    for (int i = 0; i < 3 && bundle.find('/') != std::string::npos; ++i) bundle.resize(bundle.rfind('/'));
    const std::string folder = bundle.substr(0, bundle.rfind('/'));
    const std::string stem = folder + "/Agent";

    json::Object scenario;
    std::ifstream in(stem + ".scenario");
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        try {
            json::Reader::Read(scenario, text.str());
        } catch (const json::Exception& error) {
            Standins::AppendRun(stem + ".runs", run);
            std::fprintf(stderr, "fake agent: bad scenario: %s\n", error.what());
            return 2;
        }
    }
    FakeAgent::Model model(std::move(scenario));
    const std::string records = model.RecordFolder().empty() ? stem : model.RecordFolder() + "/Agent";
    g_logFile = records + ".requests";
    Standins::AppendRun(records + ".runs", run);
    if (model.ExitAtStart() >= 0) return model.ExitAtStart();
    if (model.HandOver() >= 0) {
        // Still one thread: the copy goes on as this program would.
        const pid_t copy = fork();
        if (copy < 0) return 5;
        if (copy > 0) std::_Exit(model.HandOver());
        setsid();
    }
    if (model.BindDelayMs() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(model.BindDelayMs()));
    if (const std::string go = model.BindWhenFile(); !go.empty()) {
        const int64_t until = NowMs() + model.ExitAfterMs();
        while (access((folder + "/" + go).c_str(), F_OK) != 0) {
            if (NowMs() >= until) return 6;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    httplib::Server server;
    auto handler = [&model](const httplib::Request& req, httplib::Response& res) {
        g_lastRequestMs.store(NowMs());
        FakeAgent::Request request;
        request.method = req.method;
        request.path = req.path;
        for (const auto& [name, value] : req.headers) request.headers[name] = value;
        request.body = req.body;
        request.transport = "http";
        const int64_t id = LogRequest("tcp", request, model.TokenVerdict(request));
        const FakeAgent::Answer answer = model.Handle(request);
        if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
        res.status = answer.status;
        if (!answer.launch.empty() && !answer.drop) StartClient(answer.launch);
        if (answer.drop) {
            // Headers go out, then the connection closes before the body.
            LogOutcome(id, "dropped");
            res.set_content_provider(
                answer.body.size() + 16, "application/json",
                [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (answer.trickleMs > 0 && !answer.body.empty()) {
            const std::string body = answer.body;
            const uint32_t pause = answer.trickleMs;
            res.set_content_provider(body.size(), "application/json",
                                     [body, pause, id](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                                         if (!sink.write(body.data() + offset, 1)) return false;
                                         if (offset + 1 == body.size()) LogOutcome(id, "answered");
                                         return true;
                                     });
            return;
        }
        // Written before the answer leaves, so that it precedes whatever
        // the client sends after reading it.
        LogOutcome(id, "answered");
        res.set_content(answer.body, "application/json");
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Delete(".*", handler);
    server.Put(".*", handler);

    int port = model.Port();
    if (!model.Serves("http")) {
        // A port that nobody listens on: HTTP is refused, the pipes still answer.
        if (port == 0) port = UnusedPort();
    } else if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "fake agent: cannot bind\n");
        return 3;
    }
    if (model.Serves("pipe_with_port")) {
        const int fd = ListenPipe(bundle + "." + std::to_string(port) + ".pipe");
        if (fd >= 0) std::thread(ServePipe, fd, &model, std::string("port")).detach();
    }
    if (model.Serves("pipe_plain")) {
        const int fd = ListenPipe(bundle + ".pipe");
        if (fd >= 0) std::thread(ServePipe, fd, &model, std::string("plain")).detach();
    }
    if (model.Serves("http")) std::thread([&server] { server.listen_after_bind(); }).detach();

    WriteAtomically(records + ".pid", std::to_string(getpid()) + "\n");
    if (!WriteAtomically(stem + ".dat", std::to_string(port) + "\n")) return 4;

    g_lastRequestMs.store(NowMs());
    const int64_t idleMs = model.ExitAfterMs();
    while (NowMs() - g_lastRequestMs.load() < idleMs) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::_Exit(0);
}
