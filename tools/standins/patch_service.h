// Stand-in for the patch service: answers the XML version query POSTed to
// Url() with the scripted records of the programs and components it asks
// for, one "record" element each, values joined by ";" and escaped for XML. Failures can be
// scripted ahead of the answer (a 500, a stall, a malformed body), and the
// entity-split mode writes every ";" and "&" as a character reference, so
// that expat hands each value over in pieces. Every request is logged by
// the HTTP kit underneath.
//
//     Standins::PatchService patch;
//     patch.SetRecord("Agnt", "Mac", {"", "", "", "", "2300", patch.ContentUrl("/agent.mfil")});
//     patch.ScriptFailures({Standins::PatchService::Failure::Status500});
//     RunQuery(patch.Url());
//     EXPECT_EQ(patch.Requests().size(), 2u);
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/standins/http_server.h"

namespace Standins {

class PatchService {
public:
    // Trickle sends the answer one byte at a time (SetTrickleEvery apart,
    // 5 s by default): a service that never goes idle and never finishes.
    // It needs the raw serving mode.
    enum class Failure { Status500, Status404, Stall, MalformedBody, Trickle };

    // `port` 0: any free port.
    explicit PatchService(HttpServer::Mode mode = HttpServer::Mode::Library, int port = 0);
    // Stops serving before the records go.
    ~PatchService() { server_.Stop(); }
    PatchService(const PatchService&) = delete;
    PatchService& operator=(const PatchService&) = delete;

    // "http://127.0.0.1:<port>/patch".
    std::string Url() const;
    int Port() const { return server_.Port(); }
    // A URL of 127.0.0.1 on a port where nothing listens: connections are
    // refused.
    static std::string RefusedUrl();

    // The answer for (program, component); replaces an earlier one.
    void SetRecord(const std::string& program, const std::string& component, std::vector<std::string> values);
    void RemoveRecord(const std::string& program, const std::string& component);
    // Requests get these failures in order, counted from the stand-in's
    // first request, and then the answer.
    void ScriptFailures(std::vector<Failure> failures);
    void SetEntitySplit(bool on);
    // The pause between the bytes of a trickled answer; before ScriptFailures.
    void SetTrickleEvery(std::chrono::milliseconds pause) { trickleEvery_ = pause; }

    // The reply to a query asking for `asked` (program, component, ...).
    std::string ReplyFor(const std::vector<std::vector<std::string>>& asked) const;

    std::vector<LoggedRequest> Requests() const { return server_.Requests(); }
    // The (program, component, version) of each record of a logged query,
    // read back from its body.
    static std::vector<std::vector<std::string>> QueriedRecords(const LoggedRequest& request);

    void Stop() { server_.Stop(); }

private:
    void Rescript();

    HttpServer server_;
    mutable std::mutex mutex_;  // the records, read by the serving threads
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> records_;
    std::vector<Failure> failures_;
    bool entitySplit_ = false;
    std::chrono::milliseconds trickleEvery_{5000};
};

}  // namespace Standins
