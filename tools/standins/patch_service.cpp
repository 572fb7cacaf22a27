/*
 * Answers version queries over HTTP from a table of records, after any scripted failures. Rescript
 * hands the server a list of answers, failures first and an ordinary reply last. The responder set
 * in the constructor fills in the ordinary reply by reading the query with QueriedRecords and
 * building the XML with ReplyFor. The mutex covers the records and the entity-split flag, which
 * callers may change between requests.
 */
#include "tools/standins/patch_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace Standins {
namespace {

// Works character by character, so the "&" of an inserted reference is not escaped again. With
// entitySplit "a;b&c" becomes "a&#59;b&#38;c"; without it, "a;b&amp;c".
std::string Escape(const std::string& text, bool entitySplit) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += entitySplit ? "&#38;" : "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case ';': out += entitySplit ? "&#59;" : ";"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

PatchService::PatchService(HttpServer::Mode mode, int port) : server_(mode, port) {
    // The scripted reply answers with an empty body; the records asked for
    // fill it here.
    server_.SetResponder("/patch", [this](const LoggedRequest& request, Answer scripted) {
        // Only a plain success with no body is filled. Error replies and the malformed body carry
        // their own text, and a stall is left alone. A trickled answer has no body yet, so it is
        // filled here and keeps its pacing.
        if (scripted.status == 200 && !scripted.stall && scripted.body.empty()) {
            scripted.body = ReplyFor(QueriedRecords(request));
        }
        return scripted;
    });
    // Scripts the ordinary reply at once, so queries are answered even if ScriptFailures is never
    // called.
    Rescript();
}

std::string PatchService::Url() const { return server_.Url("/patch"); }

std::string PatchService::RefusedUrl() {
    // Bind an ephemeral port and let it go: nothing listens there afterwards.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the system to choose one; getsockname then tells which. If a call
    // fails, port 9 is used.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 9;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) close(fd);
    return "http://127.0.0.1:" + std::to_string(port) + "/patch";
}

void PatchService::SetRecord(const std::string& program, const std::string& component,
                             std::vector<std::string> values) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[{program, component}] = std::move(values);
}

void PatchService::RemoveRecord(const std::string& program, const std::string& component) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.erase({program, component});
}

void PatchService::ScriptFailures(std::vector<Failure> failures) {
    // Replaces the earlier list rather than adding to it; an empty list leaves just the ordinary
    // reply.
    failures_ = std::move(failures);
    Rescript();
}

void PatchService::SetEntitySplit(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    entitySplit_ = on;
}

std::string PatchService::ReplyFor(const std::vector<std::vector<std::string>>& asked) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patch>\n";
    for (const auto& question : asked) {
        // A question needs a program and a component; the version is ignored. Unknown pairs are
        // left out of the reply, so a query with no match gets an empty patch element.
        if (question.size() < 2) continue;
        const auto found = records_.find({question[0], question[1]});
        if (found == records_.end()) continue;
        const auto& [key, values] = *found;
        std::string joined;
        for (size_t i = 0; i < values.size(); ++i) {
            // Empty values keep their separators, since a value is known by its position: four
            // empty ones and "2300" give ";;;;2300". Joining comes before escaping so that
            // entity-split mode rewrites the separators too.
            if (i > 0) joined += ';';
            joined += values[i];
        }
        xml += "  <record program=\"" + key.first + "\" component=\"" + key.second + "\">" +
               Escape(joined, entitySplit_) + "</record>\n";
    }
    xml += "</patch>\n";
    return xml;
}

// Rebuilds the whole list of answers from failures_. The trickle pause is copied into the answers
// here, so a later change to it has no effect until the next call.
void PatchService::Rescript() {
    std::vector<Answer> answers;
    for (Failure failure : failures_) {
        Answer answer;
        switch (failure) {
            case Failure::Status500: answer.status = 500; answer.body = "internal error"; break;
            case Failure::Status404: answer.status = 404; answer.body = "not found"; break;
            case Failure::Stall: answer.stall = true; break;
            // Both elements are left open, so an XML parser fails at the end of the text.
            case Failure::MalformedBody: answer.body = "<patch><record program=\"Agnt\" component=\"Mac\">x"; break;
            case Failure::Trickle:
                answer.dripBytes = 1;  // the body is the real answer, filled by the responder
                answer.dripEvery = trickleEvery_;
                break;
        }
        answers.push_back(answer);
    }
    Answer reply;  // filled per request by the responder
    reply.headers = {{"Content-Type", "text/xml"}};
    answers.push_back(reply);
    server_.Script("/patch", std::move(answers));
}

std::vector<std::vector<std::string>> PatchService::QueriedRecords(const LoggedRequest& request) {
    // The program writes each record as <record program="P" component="C" version="V" />.
    std::vector<std::vector<std::string>> out;
    const std::string& body = request.body;
    const char* keys[] = {"program=\"", "component=\"", "version=\""};
    for (size_t at = body.find("<record "); at != std::string::npos; at = body.find("<record ", at + 1)) {
        // The end of this element bounds the search, so an attribute missing here is not taken
        // from the next record.
        const size_t close = body.find("/>", at);
        std::vector<std::string> fields;
        for (const char* key : keys) {
            // Each search starts at the element's beginning, so the attributes may come in any
            // order while the fields keep theirs.
            const size_t k = body.find(key, at);
            if (k == std::string::npos || k > close) break;
            const size_t begin = k + std::char_traits<char>::length(key);
            const size_t quote = body.find('"', begin);
            if (quote == std::string::npos) break;
            fields.push_back(body.substr(begin, quote - begin));
        }
        // A record lacking any of the three attributes is dropped whole, so callers can rely on
        // three fields.
        if (fields.size() == 3) out.push_back(std::move(fields));
    }
    return out;
}

}  // namespace Standins
