#include "core/url/server_list.h"

#include "core/file/path.h"
#include "core/thread/thread.h"
#include "core/url/multi_server_callback.h"
#include "core/util/run_control.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Valdrex {
namespace URL {
namespace {

constexpr char kHttp[] = "http://";
constexpr uint32_t kResolveTimeoutMs = 10000;
constexpr size_t kHttpLength = sizeof kHttp - 1;

bool StartsWithHttp(const std::string& text) {
    return text.size() >= kHttpLength && strncasecmp(text.c_str(), kHttp, kHttpLength) == 0;
}

// The text between "http://" and the next "/" (host and port), with its
// position; npos for a URL of another scheme.
size_t AuthorityOf(const std::string& url, std::string* authority) {
    if (!StartsWithHttp(url)) return std::string::npos;
    const size_t end = url.find('/', kHttpLength);
    *authority = url.substr(kHttpLength, end == std::string::npos ? std::string::npos : end - kHttpLength);
    return kHttpLength;
}

struct Target {
    std::string url;
    std::string host;
};

// Starts one attempt of a download at `target`; `another`: a server
// follows, so server faults are held back. The attempt holds two
// references (the caller's and the request's; one when it did not start).
MultiServerCallback* StartAttempt(ServerList* list, const std::string& path, DownloadCallback* callback,
                                  const Target& target, bool another, void (*onSettled)(MultiServerCallback*),
                                  bool* started) {
    auto* attempt = new MultiServerCallback(callback, target.url, target.host, list);
    if (another) attempt->HoldBackServerFaults();
    attempt->NotifyOnSettle(onSettled);
    const std::string url = JoinServerUrl(target.url, path);
    callback->OnServerRequest(url);
    {
        std::lock_guard<std::recursive_mutex> hold(list->Mutex());
        if (ServerRecord* record = list->Find(target.url)) record->attempts += 1.0;
    }
    *started = DownloadURL(url.c_str(), attempt);
    if (!*started) attempt->Release();
    return attempt;
}

// The rest of an asynchronous download's walk down its ranking, off the
// caller's thread: the caller is back as soon as the first attempt is
// under way, instead of waiting for the first server's answer, which with
// more than one server every request would (a reader's requests ahead
// then go out one answer apart). One thread owns every walk and alone
// moves them on: when the attempt failed before answering, or when the
// wait passed without an answer, exactly as the caller's own loop does.
// The request threads only report that an attempt settled; each report
// wakes the owner, which then looks at every walk, so a report that comes
// while the owner is busy stepping is seen on its next round.
class FailoverWalks {
public:
    struct Walk {
        ServerList* list;  // counted
        std::string path;
        DownloadCallback* callback;
        std::vector<Target> targets;
        size_t at;                     // the target of the current attempt
        MultiServerCallback* current;  // counted
        uint64_t deadlineNs;           // on the run clock
        uint32_t waitMs;
    };

    static FailoverWalks& Instance() {
        static FailoverWalks* walks = new FailoverWalks;  // used until the process ends
        return *walks;
    }

    // False when the owning thread cannot be had: the caller walks.
    bool Add(Walk&& walk) {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (!m_running) {
            m_running = Thread::StartDetached(&RunInstance, this, "URL Fail-over");
            if (!m_running) return false;
        }
        m_walks.push_back(std::move(walk));
        m_poked = true;
        m_changed.notify_one();
        return true;
    }

    // On a request thread, no lock held: the attempt's completion event came.
    static void Settled(MultiServerCallback* /*attempt*/) {
        FailoverWalks& walks = Instance();
        std::lock_guard<std::mutex> hold(walks.m_mutex);
        walks.m_poked = true;
        walks.m_changed.notify_one();
    }

private:
    FailoverWalks() = default;

    static int32_t RunInstance(void* self) {
        static_cast<FailoverWalks*>(self)->Run();
        return 0;
    }

    // Sleeps until a report, the first deadline or a quit.
    void Run() {
        std::unique_lock<std::mutex> hold(m_mutex);
        for (;;) {
            uint64_t until = RunControl::kNoDeadline;
            for (const Walk& walk : m_walks) until = std::min(until, walk.deadlineNs);
            RunControl::WaitUntil(hold, m_changed, until, [this] { return m_poked; });
            // Cleared before the walks are looked at: a report from now on
            // brings another round.
            m_poked = false;
            if (m_walks.empty()) continue;
            std::vector<Walk> walks;
            walks.swap(m_walks);
            // Unlocked: an attempt that fails to start, or ends at once,
            // reports from this thread or a request thread.
            hold.unlock();
            const bool quit = RunControl::QuitRequested();
            std::vector<Walk> going;
            for (Walk& walk : walks)
                if (Step(walk, quit)) going.push_back(std::move(walk));
            hold.lock();
            for (Walk& walk : going) m_walks.push_back(std::move(walk));
        }
    }

    // Moves the walk on where its attempt is done with; false once it has
    // ended (references dropped).
    static bool Step(Walk& walk, bool quit) {
        if (!quit && !walk.current->Settled() && RunControl::NowNs() < walk.deadlineNs) return true;
        if (walk.current->Leave(quit) == MultiServerCallback::Left::kForwarded) return End(walk);
        walk.current->Release();
        walk.current = nullptr;
        // After a quit the caller hears at once that its download was
        // cancelled, whatever the request still does.
        if (quit) return Fail(walk, DOWNLOAD_CANCELLED);
        // An attempt that does not start is passed over (its server counted
        // as the sync walk counts it); when the last one does not, the
        // caller hears of it as of a request that failed.
        while (++walk.at < walk.targets.size()) {
            const bool another = walk.at + 1 < walk.targets.size();
            bool started = false;
            walk.current = StartAttempt(walk.list, walk.path, walk.callback, walk.targets[walk.at], another,
                                        &FailoverWalks::Settled, &started);
            if (started) break;
            walk.current->Leave(false);
            walk.current->Release();
            walk.current = nullptr;
        }
        if (!walk.current) return Fail(walk, DOWNLOAD_FAILED);
        walk.deadlineNs = RunControl::DeadlineIn(walk.waitMs);
        // The last server's attempt runs to its end unwatched.
        if (walk.at + 1 == walk.targets.size()) return End(walk);
        return true;
    }

    static bool Fail(Walk& walk, DownloadStatus status) {
        walk.callback->OnComplete(status);
        walk.list->Release();
        return false;
    }

    static bool End(Walk& walk) {
        if (walk.current) walk.current->Release();
        walk.list->Release();
        return false;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Walk> m_walks;
    bool m_poked = false;
    bool m_running = false;
};

}  // namespace

void SampleRing::Add(double sample) {
    ++count;
    samples[(count - 1) % kSamples] = sample;
    const uint64_t held = std::min<uint64_t>(count, kSamples);
    double sum = 0.0;
    for (uint64_t i = 0; i < held; ++i) sum += samples[i];
    average = sum / static_cast<double>(held);
}

std::string UrlHostName(const std::string& url, std::string* portWithColon) {
    std::string authority;
    if (portWithColon) portWithColon->clear();
    if (AuthorityOf(url, &authority) == std::string::npos) return {};
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    const size_t colon = authority.find(':');
    if (colon == std::string::npos) return authority;
    if (portWithColon) *portWithColon = authority.substr(colon);
    return authority.substr(0, colon);
}

namespace {

// One lookup, shared by the looking thread and the waiting one.
struct Lookup {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    addrinfo* result = nullptr;  // owned here until taken
    ~Lookup() {
        if (result) freeaddrinfo(result);
    }
};

// What the lookup thread owns: its share of the lookup and the name.
struct LookupJob {
    std::shared_ptr<Lookup> lookup;
    std::string host;
};

int32_t RunLookup(void* argument) {
    const std::unique_ptr<LookupJob> job(static_cast<LookupJob*>(argument));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(job->host.c_str(), nullptr, &hints, &found) != 0) found = nullptr;
    std::lock_guard<std::mutex> hold(job->lookup->mutex);
    job->lookup->result = found;
    job->lookup->done = true;
    job->lookup->ended.notify_all();
    return 0;
}

// getaddrinfo on a thread of its own, so that a resolver that does not
// answer ends the wait on the time-out or a quit; a lookup given up
// finishes on its own and frees its result.
addrinfo* LookUp(const std::string& host) {
    auto lookup = std::make_shared<Lookup>();
    auto* job = new LookupJob{lookup, host};
    if (!Thread::StartDetached(&RunLookup, job, "Address Lookup")) {
        delete job;
        return nullptr;
    }
    std::unique_lock<std::mutex> hold(lookup->mutex);
    const uint64_t deadline = RunControl::DeadlineIn(RunControl::ScaleMs(kResolveTimeoutMs));
    if (RunControl::WaitUntil(hold, lookup->ended, deadline, [&lookup] { return lookup->done; }) !=
        RunControl::WaitEnd::kDone)
        return nullptr;
    addrinfo* found = lookup->result;
    lookup->result = nullptr;
    return found;
}

}  // namespace

bool ResolveIPv4Addresses(const std::string& host, std::vector<std::string>* out) {
    if (host.empty()) return false;
    addrinfo* found = LookUp(host);
    if (!found) return false;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) out->push_back(text);
    }
    freeaddrinfo(found);
    return true;
}

std::string JoinServerUrl(const std::string& base, const std::string& path) {
    std::vector<char> buffer(base.size() + path.size() + 2);
    File::Join(buffer.data(), buffer.size(), base.c_str(), path.c_str());
    return buffer.data();
}

void ServerList::AddServer(const std::string& baseUrl) {
    std::string authority;
    const size_t hostAt = AuthorityOf(baseUrl, &authority);
    std::vector<std::string> addresses;
    std::string port;
    const std::string name = UrlHostName(baseUrl, &port);
    // Only the name's IPv4 addresses; the lookup runs outside the lock.
    const bool resolved = hostAt != std::string::npos && authority.find('@') == std::string::npos &&
                          ResolveIPv4Addresses(name, &addresses);

    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (resolved) {
        for (const std::string& address : addresses) {
            std::string url = baseUrl;
            url.replace(hostAt, authority.size(), address + port);
            if (Find(url)) continue;
            ServerRecord record;
            record.url = url;
            record.host = authority;
            m_records.push_back(record);
        }
    }
    if (!Find(baseUrl)) {
        ServerRecord record;
        record.url = baseUrl;
        m_records.push_back(record);
    }
}

bool ServerList::IsEmpty() const {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_records.empty();
}

size_t ServerList::Size() const {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_records.size();
}

ServerRecord* ServerList::Find(const std::string& url) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    for (ServerRecord& record : m_records)
        if (record.url == url) return &record;
    return nullptr;
}

double ServerList::Score(const ServerRecord& record) const {
    if (record.attempts == 0.0) return kFreshScore;
    const double latency = 1.1 - std::min(1.0, record.latency.average / (m_wait * 1000000.0));
    const double failure = 1.1 - record.failures / record.attempts;
    const double timeout = 1.1 - record.timeouts / record.attempts;
    double throughput = 0.1;
    if (record.throughput.average == 0.0) throughput = 1.1;
    else if (m_bestThroughput != 0.0) throughput = record.throughput.average / m_bestThroughput + 0.1;
    return latency * 100.0 * failure * timeout * throughput;
}

bool ServerList::CompareServerScore(const ServerRecord& a, const ServerRecord& b) const {
    return Score(a) * a.weight > Score(b) * b.weight;
}

void ServerList::SortByScore() {
    std::unique_lock<std::recursive_mutex> hold(m_mutex, std::try_to_lock);
    if (!hold.owns_lock()) return;
    for (ServerRecord& record : m_records) record.weight = RunControl::Random() % 100;
    // Every statistics update takes the mutex, so the scores, the wait and
    // the best throughput hold still for the whole sort.
    std::sort(m_records.begin(), m_records.end(),
              [this](const ServerRecord& a, const ServerRecord& b) { return CompareServerScore(a, b); });
}

std::vector<ServerRecord> ServerList::Snapshot() const {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_records;
}

bool ServerList::Download(ServerList* list, const std::string& path, DownloadCallback* callback, uint32_t waitMs) {
    return DownloadFrom(list, path, callback, nullptr, waitMs);
}

bool ServerList::DownloadAvoiding(ServerList* list, const std::string& path, DownloadCallback* callback,
                                  std::set<std::string>* tried, uint32_t waitMs) {
    return DownloadFrom(list, path, callback, tried, waitMs);
}

bool ServerList::DownloadFrom(ServerList* list, const std::string& path, DownloadCallback* callback,
                              std::set<std::string>* tried, uint32_t waitMs) {
    if (!list || list->IsEmpty() || StartsWithHttp(path)) return DownloadURL(path.c_str(), callback);

    list->AddRef();
    list->SortByScore();
    // The ranking this download walks, copied under the mutex: a server
    // added or a sort by another download meanwhile cannot move it.
    std::vector<Target> targets;
    {
        std::lock_guard<std::recursive_mutex> hold(list->m_mutex);
        list->m_wait = waitMs;
        for (const ServerRecord& record : list->m_records) targets.push_back({record.url, record.host});
    }
    if (targets.empty()) {  // cleared meanwhile
        list->Release();
        return DownloadURL(path.c_str(), callback);
    }
    size_t next = 0;
    if (tried) {
        while (next < targets.size() && tried->count(targets[next].url)) ++next;
        if (next == targets.size()) next = 0;
    }
    const uint32_t wait = RunControl::ScaleMs(waitMs);

    // The watching thread walks on for an asynchronous caller; the caller
    // that keeps a record of the servers tried walks itself.
    const bool walkAside = !tried && !callback->IsSynchronous() && next + 1 < targets.size();
    bool started = false;
    if (tried) tried->insert(targets[next].url);
    MultiServerCallback* current = StartAttempt(list, path, callback, targets[next], next + 1 < targets.size(),
                                                walkAside ? &FailoverWalks::Settled : nullptr, &started);
    if (walkAside && started) {
        FailoverWalks::Walk walk{list, path, callback, targets, next, current, RunControl::DeadlineIn(wait), wait};
        if (FailoverWalks::Instance().Add(std::move(walk))) return true;
    }
    for (size_t i = next + 1; i < targets.size(); ++i) {
        // Moves on after the wait, or at once when the server failed; a
        // quit leaves the attempt under way to end, cancelled, with the
        // caller.
        const RunControl::WaitEnd end = current->WaitForCompletion(RunControl::DeadlineIn(wait));
        if (end == RunControl::WaitEnd::kQuit) break;
        if (end == RunControl::WaitEnd::kDone && !current->FailedOver()) break;
        // An answer that came just after the wait keeps the download.
        if (current->Leave(false) == MultiServerCallback::Left::kForwarded) break;
        current->Release();
        if (tried) tried->insert(targets[i].url);
        current = StartAttempt(list, path, callback, targets[i], i + 1 < targets.size(), nullptr, &started);
    }
    if (started && callback->IsSynchronous()) {
        // The caller's Wait comes only once its request is over: bounded
        // here, by the request's idle time-out and after a quit.
        const bool ended = current->AwaitEnd();
        // The caller hears of its request exactly once, whatever became of
        // the attempt (one held back, one that never ended).
        if (!current->LetGo()) {
            const DownloadStatus status = RunControl::QuitRequested() ? DOWNLOAD_CANCELLED
                                          : ended                     ? DOWNLOAD_FAILED
                                                                      : DOWNLOAD_TIMED_OUT;
            callback->OnComplete(status);
        }
        callback->Wait();
    }
    current->Release();
    list->Release();
    return started;
}

void ServerList::Clear() {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_records.clear();
    m_bestThroughput = 0.0;
}

std::string ServerList::StripServer(const std::string& url) const {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    for (const ServerRecord& record : m_records) {
        const size_t at = url.find(record.url);
        if (!record.url.empty() && at != std::string::npos) return url.substr(at + record.url.size());
    }
    return url;
}

void ServerList::RaiseMaximum(double value) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_bestThroughput = std::max(m_bestThroughput, value);
}

void ServerList::SetTimeoutValue(int64_t value) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_wait = static_cast<double>(value);
}

double ServerList::BestThroughput() const {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_bestThroughput;
}

double ServerList::Wait() const {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return m_wait;
}

void ServerList::AddLatency(const std::string& url, double nanoseconds) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (ServerRecord* record = Find(url)) record->latency.Add(nanoseconds);
}

void ServerList::AddCompletion(const std::string& url, DownloadStatus status, double bytesPerSecond) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    ServerRecord* record = Find(url);
    if (!record) return;
    switch (status) {
    case DOWNLOAD_FAILED:
    case DOWNLOAD_TIMED_OUT:
    case DOWNLOAD_NOT_FOUND:
    case DOWNLOAD_FORBIDDEN:
    case DOWNLOAD_HOST_NOT_FOUND:
    case DOWNLOAD_NO_CONNECTION: record->failures += 1.0; break;
    case DOWNLOAD_SUCCESS:
        record->throughput.Add(bytesPerSecond);
        m_bestThroughput = std::max(m_bestThroughput, record->throughput.average);
        break;
    default: break;
    }
}

void ServerList::AddTimeout(const std::string& url) {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (ServerRecord* record = Find(url)) record->timeouts += 1.0;
}

}  // namespace URL
}  // namespace Valdrex
