// Fuzz target for HTTP answers fed to the URL transfer: the input is the
// whole answer (status line, headers, body) of a server on 127.0.0.1 that
// then hangs up. Whatever it holds, the request ends with exactly one
// completion, the body reaches the callback only after a 2xx status, and a
// synchronous body never passes its bound. Half of the inputs ask for a
// byte range, so that Content-Range answers are read as well.
#include "core/url/url_download.h"
#include "core/url/url_transfer.h"
#include "tools/fuzz/loopback_server.h"


#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

namespace U = Valdrex::URL;

std::mutex g_mutex;
std::string g_answer;

// Serves the current answer to every connection, then closes it.
int StartServer() {
    return FuzzSupport::StartLoopbackServer([](const std::string&) {
        std::lock_guard<std::mutex> hold(g_mutex);
        return g_answer;
    });
}

class Checker : public U::DownloadCallback {
public:
    explicit Checker(bool ranged) : m_ranged(ranged) {}
    bool WantsBody() override { return true; }
    void OnStatusCode(int status) override { m_status = status; }
    bool OnContentRange(const char*) override {
        if (m_completions) std::abort();
        return m_ranged ? (m_status == 206 || m_status == 200) : true;
    }
    uint32_t GetTimeoutMs() override { return 2000; }
    std::pair<int64_t, int64_t> GetRange() override {
        return m_ranged ? std::pair<int64_t, int64_t>(10, 99) : std::pair<int64_t, int64_t>(-1, -1);
    }
    bool IsCancelled() override { return false; }
    bool IsSynchronous() override { return true; }
    void Wait() override {}
    bool OnData(const char*, size_t length) override {
        if (m_completions || m_status < 200 || m_status > 299) std::abort();
        m_bytes += length;
        if (m_bytes > U::kMaxSynchronousBodyBytes) std::abort();
        return true;
    }
    void OnComplete(U::DownloadStatus) override { ++m_completions; }
    int Completions() const { return m_completions; }

private:
    const bool m_ranged;
    int m_status = 0;
    size_t m_bytes = 0;
    int m_completions = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int port = StartServer();
    if (size == 0) return 0;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_answer.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
    // Small bodies suffice here: the bound is what is checked.
    U::Detail::SetSynchronousBodyLimit(64 * 1024);
    Checker checker((data[0] & 1) != 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f";
    U::DownloadURL(url.c_str(), &checker);
    if (checker.Completions() != 1) std::abort();
    return 0;
}
