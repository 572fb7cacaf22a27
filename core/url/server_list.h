// A counted list of the download servers of one manifest: one record per
// base URL (once by the host's name, once per IPv4 address it resolves to,
// the address records carrying the name for the "Host" header), each with
// running statistics of how fast it answers and delivers and how often it
// fails or keeps the caller waiting.
//
// Download ranks the records by score times a random weight, starts the
// request on the best one and, when that server has not answered within
// the wait, leaves it (its late data is refused) and starts the same
// request on the next. A server that fails before answering (no
// connection, a 5xx, a dropped request) is left at once for the next one;
// an answer such as 404 ends the download with its status. The last
// server's outcome, whatever it is, reaches the caller; the next sort
// counts every failure. The fail-over wait is measured on the run clock
// and ends at once at a quit, which counts no time-out; a synchronous
// caller hears of its request exactly once before Download returns.
//
// Thread safety: the recursive mutex guards the records and statistics;
// statistics are updated on the URL request threads. Several downloads may
// run over one list at once; each walks its own copy of the ranking.
#pragma once

#include "core/lock/ref_counted.h"
#include "core/url/url_download.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Valdrex {
namespace URL {

// The last kSamples values of one statistic and their mean.
struct SampleRing {
    static constexpr int kSamples = 20;
    double samples[kSamples] = {};
    uint64_t count = 0;
    double average = 0.0;

    void Add(double sample);
};

struct ServerRecord {
    std::string url;       // base URL, by name or by address
    std::string host;      // "Host" header for an address record; empty otherwise
    SampleRing latency;    // ns from an attempt's start to its first 2xx answer
    SampleRing throughput; // bytes per second of completed attempts
    double failures = 0.0;
    double attempts = 0.0;
    double timeouts = 0.0;
    int32_t weight = 100;  // redrawn 0..99 before every sort
};

class ServerList : public Lock::RefCounted {
public:
    // The score of a record that was never tried: 1.1^4 x 100.
    static constexpr double kFreshScore = 146.41000000000008;

    ServerList() = default;
    ServerList(const ServerList&) = delete;
    ServerList& operator=(const ServerList&) = delete;

    // Adds the base URL once by name and, for an "http://" URL whose host
    // resolves, once per IPv4 address (port and path kept); URLs already
    // present are not added again.
    void AddServer(const std::string& baseUrl);
    bool IsEmpty() const;
    size_t Size() const;

    // The record whose URL is exactly `url`, or null. The caller holds the
    // list's mutex while it uses the record.
    ServerRecord* Find(const std::string& url);

    // Redraws the weights and orders the records with CompareServerScore;
    // does nothing when the mutex is held elsewhere.
    void SortByScore();
    // The record's score from its statistics and the list's wait and best
    // throughput. Read under the mutex when the list is in use.
    double Score(const ServerRecord& record) const;
    // True when a ranks before b: score(a) x weight(a) > score(b) x weight(b).
    bool CompareServerScore(const ServerRecord& a, const ServerRecord& b) const;

    // Downloads `path` over the list (see the file comment); `waitMs` is the
    // fail-over wait. True when the last request started; the callback
    // reports the outcome. A null or empty list, or a path that begins
    // with "http://", is requested directly.
    static bool Download(ServerList* list, const std::string& path, DownloadCallback* callback, uint32_t waitMs);
    // Download starting at the first server not in `tried` (every server
    // tried: the first), adding each server it tries to `tried`.
    static bool DownloadAvoiding(ServerList* list, const std::string& path, DownloadCallback* callback,
                                 std::set<std::string>* tried, uint32_t waitMs);

    // The records in their present order, copied under the mutex.
    std::vector<ServerRecord> Snapshot() const;

    // Maintenance functions that the program itself does not call.
    void Clear();
    // The part of `url` after the first server URL that occurs in it; the
    // URL unchanged when none does.
    std::string StripServer(const std::string& url) const;
    void RaiseMaximum(double value);
    void SetTimeoutValue(int64_t value);
    double BestThroughput() const;
    double Wait() const;

    void Lock() const { m_mutex.lock(); }
    void Unlock() const { m_mutex.unlock(); }
    std::recursive_mutex& Mutex() const { return m_mutex; }

    // Statistics updates of the attempts (MultiServerCallback).
    void AddLatency(const std::string& url, double nanoseconds);
    void AddCompletion(const std::string& url, DownloadStatus status, double bytesPerSecond);
    void AddTimeout(const std::string& url);

private:
    static bool DownloadFrom(ServerList* list, const std::string& path, DownloadCallback* callback,
                             std::set<std::string>* tried, uint32_t waitMs);

    mutable std::recursive_mutex m_mutex;
    std::vector<ServerRecord> m_records;
    double m_bestThroughput = 0.0;
    double m_wait = 1000.0;
};

// The request URL of a path on a server: the base, exactly one "/" and the
// path without its leading separators (the core's path-join rule, unbounded).
std::string JoinServerUrl(const std::string& base, const std::string& path);

// The IPv4 addresses of `host` as dotted-decimal text, appended to `out`;
// false when the lookup fails, takes longer than 10 s or quit is asked.
bool ResolveIPv4Addresses(const std::string& host, std::vector<std::string>* out);

// The host part of an "http://" URL (between the scheme and the next "/",
// without a port) and the port text with its colon; empty for other URLs.
std::string UrlHostName(const std::string& url, std::string* portWithColon = nullptr);

}  // namespace URL
}  // namespace Valdrex
