/*
 * Drives single HTTP requests through DownloadURL against a scripted local server, and checks both
 * what the server was sent and which events the caller got back. A test scripts an answer for a
 * path, sets request fields on a Recorder, runs the request and then compares the server's log
 * with the Recorder's vectors and counters. Download evens out the two modes: a synchronous
 * request has its completion recorded on return, an asynchronous one is waited for. Just the
 * completions are written under the Recorder's mutex, so an asynchronous test must see the
 * completion before it reads the other records.
 */
#include "core/url/url_cache.h"
#include "core/url/url_download.h"
#include "core/url/url_transfer.h"

#include "core/thread/thread.h"
#include "platform/settings.h"
#include "tools/standins/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

namespace {

using Standins::Answer;
using Standins::HttpServer;
using Valdrex::URL::DownloadCallback;
using Valdrex::URL::DownloadStatus;
using Valdrex::URL::DownloadURL;
namespace U = Valdrex::URL;

// A callback whose request is set through its fields and which records
// every event it receives.
class Recorder : public DownloadCallback {
public:
    // Request.
    bool synchronous = true;
    bool wantsBody = true;
    uint32_t timeoutMs = 5000;
    // The pair {-1, -1} asks for no Range header; RangeTable shows that other pairs with a
    // negative end are refused before a request goes out.
    std::pair<int64_t, int64_t> range{-1, -1};
    // This and the other text pointers are borrowed: the Recorder copies nothing, so the text must
    // outlive the request. Null leaves the field unset.
    const char* postData = nullptr;
    const char* contentType = nullptr;
    const char* ifModifiedSince = nullptr;
    const char* authorization = nullptr;
    Cookie cookie{nullptr, nullptr};
    // Optional, so that GetHeaders can return null for a request without extra headers instead of
    // pointing at an empty collection.
    std::optional<Headers> headers;
    bool refuseData = false;
    bool cancelAfterFirstBlock = false;
    bool refusePeer = false;

    // Events.
    std::vector<int> statusCodes;
    // Guarded by m_mutex. It is a vector and not a single value so that a second completion for
    // one request makes the comparisons fail.
    std::vector<DownloadStatus> completions;
    std::vector<int64_t> contentLengths;
    std::vector<std::string> lastModified;
    std::vector<std::string> peers;  // "address:port" of each connection asked about
    int responseOk = 0;
    int dataCalls = 0;
    int waits = 0;
    std::string body;

    bool WantsBody() override { return wantsBody; }
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    std::pair<int64_t, int64_t> GetRange() override { return range; }
    const char* GetPostData() override { return postData; }
    const char* GetContentType() override { return contentType; }
    const char* GetIfModifiedSince() override { return ifModifiedSince; }
    const char* GetAuthorization() override { return authorization; }
    Cookie GetCookie() override { return cookie; }
    const Headers* GetHeaders() override { return headers ? &*headers : nullptr; }
    bool IsSynchronous() override { return synchronous; }
    // Turns true with the first OnData call, because it reads the counter OnData raises; until
    // then the request runs as usual.
    bool IsCancelled() override { return cancelAfterFirstBlock && dataCalls > 0; }
    // Counts and returns at once without blocking. The tests expect one call for a synchronous
    // request that got under way, even a failing one, and none for an asynchronous or
    // refused-up-front one.
    void Wait() override { ++waits; }

    // The peer is noted before the answer is given, so a refused peer still appears in peers.
    bool OnConnected(const char* address, int port, const char*, int) override {
        peers.push_back(std::string(address) + ":" + std::to_string(port));
        return !refusePeer;
    }
    void OnStatusCode(int status) override { statusCodes.push_back(status); }
    void OnResponseOk() override { ++responseOk; }
    void OnContentLength(int64_t length) override { contentLengths.push_back(length); }
    void OnLastModified(const char* text) override { lastModified.emplace_back(text); }
    // The block is counted and appended before the refusal is returned, so with refuseData set
    // dataCalls still reaches 1.
    bool OnData(const char* bytes, size_t length) override {
        ++dataCalls;
        body.append(bytes, length);
        return !refuseData;
    }
    // Notifying while the lock is held keeps the waiting test from returning, and from destroying
    // its stack Recorder with the condition variable, before notify_all has finished.
    void OnComplete(DownloadStatus status) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        completions.push_back(status);
        m_done.notify_all();
    }

    // Bounded wait for the asynchronous completion.
    bool WaitForCompletion() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers a completion that arrived before the wait began, which would
        // otherwise be a missed notification. The result is false if ten seconds pass without one.
        return m_done.wait_for(lock, std::chrono::seconds(10), [this] { return !completions.empty(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
};

Answer Ok(std::string body, Standins::HeaderList headers = {}) {
    Answer a;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
}

Answer Status(int status) {
    Answer a;
    a.status = status;
    // The body is not empty, so a test that expects no OnData call for an error status really has
    // something that could have been delivered.
    a.body = "error page";
    return a;
}

// A port on 127.0.0.1 that nobody listens on.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port field is still 0 from the value initialisation, so bind makes the kernel pick a
    // free port. The socket never listens.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Reads back the port the kernel picked. This has to come before close, while the descriptor
    // still names the bound socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Runs the request and, for an asynchronous one, waits for its completion.
bool Download(const std::string& url, Recorder& recorder) {
    const bool started = DownloadURL(url.c_str(), &recorder);
    // An asynchronous request that was refused at the start delivers no completion, so waiting for
    // one would run into the ten-second bound. For a synchronous request the result already tells
    // success or failure.
    if (started && !recorder.synchronous) {
        EXPECT_TRUE(recorder.WaitForCompletion());
    }
    return started;
}

TEST(UrlRequest, PostSendsBodyWithLineEndDefaultTypeAndUserAgent) {
    struct Case {
        const char* contentType;
        const char* expectedType;
    } cases[] = {{nullptr, "text/html"}, {"text/xml", "text/xml"}};
    for (const Case& c : cases) {
        // A fresh server for each row keeps the log at exactly one request, so log[0] belongs to
        // this row.
        HttpServer server;
        server.Script("/post", {Ok("reply")});
        Recorder r;
        r.postData = "x";
        r.contentType = c.contentType;
        EXPECT_TRUE(Download(server.Url("/post"), r));
        auto log = server.Requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].method, "POST");
        // The one byte of postData arrives as three, because the request adds a line end to the
        // body.
        EXPECT_EQ(log[0].body, "x\r\n");
        EXPECT_EQ(log[0].Header("Content-Type"), c.expectedType);
        EXPECT_EQ(log[0].Header("User-Agent"), "Valdrex Web Client");
        EXPECT_EQ(r.body, "reply");
        EXPECT_EQ(r.completions, std::vector<DownloadStatus>{U::DOWNLOAD_SUCCESS});
        EXPECT_EQ(r.waits, 1);
    }
}

// The caller is asked about the peer of each request before it goes out,
// and a refused peer hears nothing.
TEST(UrlRequest, ARefusedPeerGetsNothing) {
    for (const bool synchronous : {true, false}) {
        for (const bool refuse : {false, true}) {
            SCOPED_TRACE(std::string(synchronous ? "synchronous" : "asynchronous") + (refuse ? ", refused" : ""));
            HttpServer server;
            server.Script("/p", {Ok("reply")});
            Recorder r;
            r.synchronous = synchronous;
            r.postData = "x";
            r.refusePeer = refuse;
            // A synchronous request answers whether it succeeded.
            EXPECT_EQ(Download(server.Url("/p"), r), !(synchronous && refuse));
            EXPECT_EQ(r.peers, std::vector<std::string>{"127.0.0.1:" + std::to_string(server.Port())});
            // A connection is made in both cases, as peers shows; on refusal it closes without any
            // request reaching the server's log.
            EXPECT_EQ(server.Requests().size(), refuse ? 0u : 1u);
            // A refused peer ends as a lack of connection. DOWNLOAD_REFUSED is the outcome for a
            // caller that turns down data, as RefusedDataEndsWithFive checks.
            EXPECT_EQ(r.completions,
                      std::vector<DownloadStatus>{refuse ? U::DOWNLOAD_NO_CONNECTION : U::DOWNLOAD_SUCCESS});
            EXPECT_EQ(r.dataCalls, refuse ? 0 : 1);
        }
    }
}

TEST(UrlRequest, FieldsGoOutInOrderAndLaterSettingsReplaceEarlierOnes) {
    HttpServer server(HttpServer::Mode::Raw);
    server.Script("/h", {Ok("")});
    Recorder r;
    r.postData = "b";
    r.ifModifiedSince = "Sat, 01 Jan 2000 00:00:00 GMT";
    r.range = {0, 9};
    r.cookie = {"session", "abc"};
    r.authorization = "token";
    // The lower-case user-agent must replace the default one, not stand beside it, so header names
    // have to be matched without regard to case.
    r.headers = DownloadCallback::Headers{{"pid", "42"}, {"X-A", "1"}, {"user-agent", "custom"}};
    EXPECT_TRUE(Download(server.Url("/h"), r));
    auto log = server.Requests();
    ASSERT_EQ(log.size(), 1u);
    // Keeps just the fields listed here, in the order they arrived, so headers the library adds by
    // itself do not disturb the comparison. Names are compared exactly, which also pins their
    // spelling.
    std::vector<std::string> ours;
    for (const auto& [name, value] : log[0].headers)
        for (const char* known : {"Content-type", "If-Modified-Since", "Range", "Cookie", "User-Agent",
                                  "Authorization", "X-A", "pid"})
            if (name == known) ours.push_back(name + "=" + value);
    // The replaced User-Agent keeps its usual spelling and its place before Authorization, and
    // takes only the value "custom". The pid field is written first in the initialiser but
    // expected after X-A.
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-type=text/html", "If-Modified-Since=Sat, 01 Jan 2000 00:00:00 GMT",
                                              "Range=bytes=0-9", "Cookie=session=abc", "User-Agent=custom",
                                              "Authorization=token", "X-A=1", "pid=42"}));
    EXPECT_EQ(log[0].HeaderCount("User-Agent"), 1u);
}

TEST(UrlRequest, RangeTable) {
    struct Case {
        int64_t first, last;
        // Whether DownloadURL accepts the range. An accepted row with an empty header text, such
        // as {-1, -1}, goes out without a Range field.
        bool sent;
        const char* header;
    } cases[] = {
        {-1, -1, true, ""},
        {0, 1023, true, "bytes=0-1023"},
        {5000000000LL, 5000000001LL, true, "bytes=5000000000-5000000001"},
        {100, 99, false, ""},  // reversed
        {-5, 10, false, ""},   // negative start
        {7, -1, false, ""},
    };
    HttpServer server(HttpServer::Mode::Raw);
    server.Script("/r", {Ok("data")});
    // One server serves all rows and its log keeps growing, so the size is checked against a
    // running count: 1, 2 and 3 after the three accepted ranges.
    size_t expectedRequests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        Recorder r;
        r.range = {c.first, c.last};
        EXPECT_EQ(Download(server.Url("/r"), r), c.sent);
        if (!c.sent) {
            EXPECT_TRUE(r.completions.empty());  // nothing delivered, no Wait
            EXPECT_EQ(r.waits, 0);
            continue;
        }
        ++expectedRequests;
        ASSERT_EQ(server.Requests().size(), expectedRequests);
        EXPECT_EQ(server.Requests().back().Header("Range"), c.header);
    }
}

TEST(UrlRequest, CookieOnlyWhenNameAndValueAreSet) {
    struct Case {
        const char* name;
        const char* value;
        const char* header;
    } cases[] = {{"a", "b", "a=b"}, {"a", nullptr, ""}, {nullptr, "b", ""}};
    HttpServer server;
    server.Script("/c", {Ok("")});
    for (const Case& c : cases) {
        Recorder r;
        r.cookie = {c.name, c.value};
        EXPECT_TRUE(Download(server.Url("/c"), r));
        // A half-set cookie, with just a name or just a value, leaves the header out but does not
        // fail the request.
        EXPECT_EQ(server.Requests().back().Header("Cookie"), c.header);
    }
}

TEST(UrlRequest, HeadWhenNoBodyIsWanted) {
    HttpServer server;
    // The scripted body has five bytes, so the empty body below shows that none of it came
    // through.
    server.Script("/head", {Ok("12345")});
    Recorder r;
    r.wantsBody = false;
    EXPECT_TRUE(Download(server.Url("/head"), r));
    EXPECT_EQ(server.Requests().at(0).method, "HEAD");
    EXPECT_EQ(r.dataCalls, 1);  // the empty body is still delivered
    EXPECT_EQ(r.body, "");
}

TEST(UrlRequest, RefusedBeforeAnyRequest) {
    for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://"}) {
        Recorder r;
        // Calls DownloadURL directly: a refused URL yields false and no completion in either mode,
        // so there is nothing to wait for.
        EXPECT_FALSE(DownloadURL(url, &r)) << url;
        EXPECT_TRUE(r.completions.empty());
    }
    Recorder r;
    EXPECT_FALSE(DownloadURL(nullptr, &r));
    HttpServer server;
    Recorder injected;
    // The line break inside the value would end this header and begin a Host field of its own. The
    // whole request is refused, not just the one header.
    injected.headers = DownloadCallback::Headers{{"X-Evil", "a\r\nHost: elsewhere"}};
    EXPECT_FALSE(DownloadURL(server.Url("/").c_str(), &injected));
    EXPECT_TRUE(server.Requests().empty());
}

struct StatusCase {
    const char* name;
    int httpStatus;  // scripted answer; 0 for the transport cases below
    DownloadStatus status;
    std::vector<int> statusCodes;
};

// The parameter is true for a synchronous request, and each TEST_P below runs once in each mode.
class UrlStatus : public ::testing::TestWithParam<bool> {};

TEST_P(UrlStatus, HttpAndTransportOutcomesMapToDownloadStatus) {
    const bool synchronous = GetParam();
    const StatusCase cases[] = {
        {"200", 200, U::DOWNLOAD_SUCCESS, {200}},
        {"304", 304, U::DOWNLOAD_NOT_MODIFIED, {304}},
        {"400", 400, U::DOWNLOAD_BAD_REQUEST, {400}},
        {"403", 403, U::DOWNLOAD_FORBIDDEN, {403}},
        {"404", 404, U::DOWNLOAD_NOT_FOUND, {404}},
        {"500", 500, U::DOWNLOAD_FAILED, {500}},
    };
    HttpServer server;
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = c.httpStatus == 200 ? Ok("body") : Status(c.httpStatus);
        server.Script(std::string("/") + c.name, {answer});
        Recorder r;
        r.synchronous = synchronous;
        const bool result = Download(server.Url(std::string("/") + c.name), r);
        // A synchronous request returns true just for DOWNLOAD_SUCCESS, so even the 304 row gives
        // false. An asynchronous one returns true because it was started, whatever its outcome.
        EXPECT_EQ(result, synchronous ? c.status == U::DOWNLOAD_SUCCESS : true);
        EXPECT_EQ(r.completions, std::vector<DownloadStatus>{c.status});
        EXPECT_EQ(r.statusCodes, c.statusCodes);
        EXPECT_EQ(r.responseOk, c.httpStatus == 200 ? 1 : 0);
        if (c.httpStatus != 200) {
            EXPECT_EQ(r.dataCalls, 0);
        }
    }
}

TEST_P(UrlStatus, TransportFailuresMapToDownloadStatus) {
    const bool synchronous = GetParam();
    HttpServer server;
    Answer stall;
    stall.stall = true;
    server.Script("/stall", {stall});
    struct Case {
        std::string url;
        DownloadStatus status;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", U::DOWNLOAD_NO_CONNECTION},
        {"http://no-such-host.invalid/", U::DOWNLOAD_HOST_NOT_FOUND},
        {server.Url("/stall"), U::DOWNLOAD_TIMED_OUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Recorder r;
        r.synchronous = synchronous;
        // Applies to every row but decides the outcome of the stalled one, which would otherwise
        // last until the five-second default.
        r.timeoutMs = 150;
        const bool result = Download(c.url, r);
        EXPECT_EQ(result, !synchronous);
        EXPECT_EQ(r.completions, std::vector<DownloadStatus>{c.status});
        EXPECT_EQ(r.dataCalls, 0);
        // Wait is still called once when a synchronous request fails in transport; compare the
        // refused ranges above, where it is not called at all.
        EXPECT_EQ(r.waits, synchronous ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(SyncAndAsync, UrlStatus, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sync" : "Async"; });

TEST(UrlResponse, HeadersInAnyCaseAndLengthsBeyond32Bits) {
    HttpServer server(HttpServer::Mode::Raw);
    server.Script("/len", {Ok("hello", {{"content-length", "5"}, {"LAST-MODIFIED", "Sat, 01 Jan 2000 00:00:00 GMT"}})});
    Recorder r;
    EXPECT_TRUE(Download(server.Url("/len"), r));
    EXPECT_EQ(r.contentLengths, std::vector<int64_t>{5});
    EXPECT_EQ(r.lastModified, std::vector<std::string>{"Sat, 01 Jan 2000 00:00:00 GMT"});

    // A 5 GB announcement, cut after a few bytes: the length arrives whole,
    // the cut ends the request as a lost connection.
    HttpServer raw(HttpServer::Mode::Raw);
    // The announced length does not fit in 32 bits: cut to 32 bits, 5000000000 would arrive as
    // 705032704.
    Answer huge = Ok("abc", {{"CONTENT-LENGTH", "5000000000"}});
    raw.Script("/huge", {huge});
    Recorder big;
    big.synchronous = false;
    // True although the request fails, because an asynchronous download reports its failure
    // through the completion alone.
    EXPECT_TRUE(Download(raw.Url("/huge"), big));
    EXPECT_EQ(big.contentLengths, std::vector<int64_t>{5000000000LL});
    EXPECT_EQ(big.completions, std::vector<DownloadStatus>{U::DOWNLOAD_NO_CONNECTION});
}

TEST(UrlResponse, CutBodyFailsAndSlowBodyWithinIdleTimeoutSucceeds) {
    HttpServer server(HttpServer::Mode::Raw);
    Answer cut = Ok("0123456789");
    cut.cutAfter = 4;
    Answer slow = Ok("0123456789ab");
    // Twelve bytes in pieces of two make six sends with five gaps of 50 ms. The total exceeds the
    // 150 ms time-out, so the row passes only if the time-out measures silence and not the whole
    // transfer.
    slow.dripBytes = 2;
    slow.dripEvery = std::chrono::milliseconds(50);  // 250 ms in all, never idle for 150
    Answer stalled = Ok("0123456789");
    stalled.cutAfter = 4;
    // After the same four bytes the connection stays open and silent instead of closing, which
    // turns the expected outcome from no connection into a time-out.
    stalled.stallAfterSend = true;
    server.Script("/cut", {cut});
    server.Script("/slow", {slow});
    server.Script("/stalled", {stalled});
    struct Case {
        const char* path;
        DownloadStatus status;
        const char* body;
    } cases[] = {
        {"/cut", U::DOWNLOAD_NO_CONNECTION, "0123"},
        {"/slow", U::DOWNLOAD_SUCCESS, "0123456789ab"},
        {"/stalled", U::DOWNLOAD_TIMED_OUT, "0123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Recorder r;
        r.synchronous = false;
        r.timeoutMs = 150;
        EXPECT_TRUE(Download(server.Url(c.path), r));
        EXPECT_EQ(r.completions, std::vector<DownloadStatus>{c.status});
        // Asynchronous data is handed over as it arrives, so the four bytes before a cut or a
        // stall reach the caller even though the request fails.
        EXPECT_EQ(r.body, c.body);
    }
}

// The request thread is one of the core thread module's (its name, given
// by that module, shows in the kernel's list), so the crash handler's start
// hook covers it.
TEST(UrlAsync, TheRequestThreadIsStartedThroughTheCoreThreadModule) {
    Recorder recorder;
    recorder.synchronous = false;
    // A refused connection is enough here: the request still passes through a request thread, and
    // that thread must outlive it to be found by the scan below.
    ASSERT_TRUE(Download("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", recorder));
    bool found = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps at most 15 characters of a thread name, so the name is compared in its
        // shortened form.
        found = found || name == "URL Request Thr";
    }
    EXPECT_TRUE(found) << "no thread named by the core thread module";
}

// Requests under way at once go to different request threads (one per four
// cores, but two from two cores on, up to four), and each request's events
// all come on one thread.
TEST(UrlAsync, RequestsUnderWayAtOnceSpreadOverTheRequestThreads) {
    struct ThreadRecorder : Recorder {
        // Needs no lock: it is filled on the thread that delivers this request's data and read
        // after WaitForCompletion.
        std::set<pid_t> threads;
        bool OnData(const char* bytes, size_t length) override {
            threads.insert(static_cast<pid_t>(syscall(SYS_gettid)));
            return Recorder::OnData(bytes, length);
        }
    };
    constexpr int kRequests = 4;
    HttpServer server(HttpServer::Mode::Raw);
    Answer slow = Ok(std::string(32 << 10, 's'));
    slow.dripBytes = 1024;
    // 32 KiB in pieces of 1 KiB every 2 ms takes about 60 ms, long enough for the four requests to
    // overlap.
    slow.dripEvery = std::chrono::milliseconds(2);
    server.Script("/slow", std::vector<Answer>(kRequests, slow));
    // Built at its final size, because a Recorder holds a mutex and cannot be moved, and the
    // running requests keep pointers to the elements.
    std::vector<ThreadRecorder> recorders(kRequests);
    for (ThreadRecorder& r : recorders) {
        r.synchronous = false;
        // Download would wait for each completion and so run the requests one after another;
        // DownloadURL lets all four be under way together.
        ASSERT_TRUE(DownloadURL(server.Url("/slow").c_str(), &r));
    }
    std::set<pid_t> all;
    for (ThreadRecorder& r : recorders) {
        ASSERT_TRUE(r.WaitForCompletion());
        EXPECT_EQ(r.completions, std::vector<DownloadStatus>{U::DOWNLOAD_SUCCESS});
        EXPECT_EQ(r.body.size(), 32u << 10);
        EXPECT_EQ(r.threads.size(), 1u);
        all.insert(r.threads.begin(), r.threads.end());
    }
    const int cores = Valdrex::Thread::GetCpuCount();
    // With 1 core this gives 1, with 2 to 11 cores 2, with 12 cores 3, and from 16 cores on 4,
    // where kRequests caps it.
    const int spread = std::min({cores, std::max(cores / 4, 2), kRequests});
    EXPECT_EQ(all.size(), static_cast<size_t>(spread));
}

TEST(UrlAsync, CancelAfterFirstBlockEndsWithNineAndNoMoreData) {
    HttpServer server(HttpServer::Mode::Raw);
    Answer big = Ok(std::string(4 << 20, 'x'));
    big.dripBytes = 1024;
    // At 1 KiB per millisecond the 4 MiB would take about four seconds, so plenty of data is still
    // to come when the cancel takes effect.
    big.dripEvery = std::chrono::milliseconds(1);
    server.Script("/big", {big});
    Recorder r;
    r.synchronous = false;
    r.cancelAfterFirstBlock = true;
    EXPECT_TRUE(Download(server.Url("/big"), r));
    EXPECT_EQ(r.completions, std::vector<DownloadStatus>{U::DOWNLOAD_CANCELLED});
    EXPECT_EQ(r.dataCalls, 1);
}

TEST(UrlAsync, RefusedDataEndsWithFive) {
    HttpServer server;
    server.Script("/d", {Ok("data")});
    for (bool synchronous : {true, false}) {
        Recorder r;
        r.synchronous = synchronous;
        r.refuseData = true;
        EXPECT_EQ(Download(server.Url("/d"), r), !synchronous);
        EXPECT_EQ(r.completions, std::vector<DownloadStatus>{U::DOWNLOAD_REFUSED});
    }
}

// A synchronous request keeps its body whole until the end, so a body
// beyond the limit must fail it instead of growing without bound.
TEST(UrlSyncBody, BeyondTheLimitFailsAndNothingIsDelivered) {
    // The limit is shared by the whole process, so the destructor sets it back with 0 on any way
    // out of the test; later tests would otherwise run under 100000 bytes.
    struct LimitForTest {
        LimitForTest() { U::Detail::SetSynchronousBodyLimit(100000); }
        ~LimitForTest() { U::Detail::SetSynchronousBodyLimit(0); }
    } limit;
    Answer notFound = Status(404);
    notFound.body = std::string(150000, 'e');
    struct Case {
        const char* name;
        Answer answer;
        bool synchronous;
        DownloadStatus status;
        // Bytes that reach OnData. An overlong synchronous body gives 0 and not the first 100000
        // bytes, since nothing is handed over before the body is complete.
        size_t delivered;
    } cases[] = {
        {"at the limit", Ok(std::string(100000, 'a')), true, U::DOWNLOAD_SUCCESS, 100000},
        {"one byte over", Ok(std::string(100001, 'b')), true, U::DOWNLOAD_FAILED, 0},
        {"far over, in many blocks", Ok(std::string(400000, 'c')), true, U::DOWNLOAD_FAILED, 0},
        {"an error page over it keeps its status", notFound, true, U::DOWNLOAD_NOT_FOUND, 0},
        {"asynchronous requests stream", Ok(std::string(400000, 'd')), false, U::DOWNLOAD_SUCCESS, 400000},
    };
    HttpServer server;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/body" + std::to_string(n++);
        server.Script(path, {c.answer});
        Recorder r;
        r.synchronous = c.synchronous;
        const bool result = Download(server.Url(path), r);
        EXPECT_EQ(result, c.synchronous ? c.status == U::DOWNLOAD_SUCCESS : true);
        EXPECT_EQ(r.completions, std::vector<DownloadStatus>{c.status});
        EXPECT_EQ(r.body.size(), c.delivered);
        // The HTTP status is reported once even if the body then breaks the limit, so a row can
        // show 200 together with DOWNLOAD_FAILED.
        EXPECT_EQ(r.statusCodes, std::vector<int>{c.answer.status});
        if (c.synchronous) {
            EXPECT_EQ(r.waits, 1);
        }
    }
}

TEST(UrlRedirect, FollowsHttpOnlyAndNeverSplicesBodies) {
    HttpServer server;
    Answer hop;
    hop.redirect = "/target";
    // The redirect's own body must be dropped: if it were passed on, the caller would collect
    // "WRONGright".
    hop.body = "WRONG";
    Answer away;
    away.redirect = "ftp://127.0.0.1/file";
    server.Script("/start", {hop});
    server.Script("/target", {Ok("right")});
    server.Script("/away", {away});
    for (bool synchronous : {true, false}) {
        Recorder r;
        r.synchronous = synchronous;
        EXPECT_TRUE(Download(server.Url("/start"), r));
        EXPECT_EQ(r.body, "right");
        // Only the final answer's status reaches the caller; the redirect's own status is not
        // reported.
        EXPECT_EQ(r.statusCodes, std::vector<int>{200});
        EXPECT_EQ(r.completions, std::vector<DownloadStatus>{U::DOWNLOAD_SUCCESS});

        Recorder refused;
        refused.synchronous = synchronous;
        EXPECT_EQ(Download(server.Url("/away"), refused), !synchronous);
        // A redirect that leaves HTTP is not followed and ends the request as failed, with no body
        // delivered.
        EXPECT_EQ(refused.completions, std::vector<DownloadStatus>{U::DOWNLOAD_FAILED});
        EXPECT_EQ(refused.dataCalls, 0);
    }
}

TEST(UrlCache, StoresNothingAndInstallsOnce) {
    // An earlier repetition in this process may have installed it already.
    U::URLCache* const before = U::SharedURLCache();
    U::InstallSharedURLCache();
    U::URLCache* cache = U::SharedURLCache();
    ASSERT_NE(cache, nullptr);
    // When a cache was there beforehand, installing must leave that same object in place, since
    // callers may hold the pointer.
    if (before != nullptr) {
        EXPECT_EQ(cache, before);
    }
    U::InstallSharedURLCache();
    EXPECT_EQ(U::SharedURLCache(), cache);
    cache->StoreResponse("http://x/", "body");
    std::string body;
    EXPECT_FALSE(cache->Lookup("http://x/", &body));
    EXPECT_EQ(cache->MemoryCapacity() + cache->DiskCapacity(), 0u);
}

}  // namespace

namespace {

// libcurl sends a request again by itself when a kept-alive connection
// turns out closed; a POST must go out once per attempt the caller counts.
TEST(UrlRequest, PostIsNeverSentAgainByTheLibraryOnAClosedKeptAliveConnection) {
    HttpServer server(HttpServer::Mode::Raw);
    server.SetKeepAlive(true);
    Answer closed;
    closed.dropConnection = true;
    // The second answer closes the connection without a reply. A resend by the library would take
    // the third one, giving the body "resent" and a count of 3 instead of 2.
    server.Script("/query", {Ok("first"), closed, Ok("resent")});
    Recorder first;
    first.postData = "<version/>";
    EXPECT_TRUE(Download(server.Url("/query"), first));
    Recorder second;
    second.postData = "<version/>";
    EXPECT_FALSE(Download(server.Url("/query"), second));
    EXPECT_EQ(second.body, "");
    EXPECT_EQ(server.RequestCount("/query"), 2u);
    // A GET may still ride a kept-alive connection and be resent.
    server.Script("/page", {Ok("a"), closed, Ok("b")});
    Recorder get1, get2;
    EXPECT_TRUE(Download(server.Url("/page"), get1));
    // Here the resend is expected: the second download meets the closed connection, is sent again
    // and gets "b", so two downloads use up three answers.
    EXPECT_TRUE(Download(server.Url("/page"), get2));
    EXPECT_EQ(get2.body, "b");
}

// The proxy setting never applies to the local peers.
TEST(UrlRequest, LoopbackRequestsNeverUseTheProxy) {
    HttpServer proxy;
    proxy.Script("/agent", {Ok("the proxy's answer")});
    const std::string proxyUrl = proxy.Url("");
    // The lambda holds its own copy of the address, and it answers for the Proxy setting alone;
    // other names get no override.
    Platform::SetSettingOverride([proxyUrl](const std::string& name) -> std::optional<std::string> {
        if (name == "Proxy") return proxyUrl;
        return std::nullopt;
    });
    HttpServer agent;
    agent.Script("/agent", {Ok("the agent's answer")});
    Recorder r;
    // The result is stored so that the override, which other tests would also see, is removed
    // before anything is checked.
    const bool ok = Download(agent.Url("/agent"), r);
    Platform::SetSettingOverride({});
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.body, "the agent's answer");
    // The differing bodies tell which server answered; the empty log also rules out a request that
    // went to the proxy first.
    EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
