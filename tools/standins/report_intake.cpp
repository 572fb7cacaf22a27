/*
 * Checks posted reports against the protobuf schemas and keeps the accepted ones as JSON lines.
 * The constructor scripts a default answer and installs Receive as the responder, so each report
 * is judged before its scripted answer goes out. Accepted lines and the refusal count share one
 * mutex, which the accessors take as well.
 */
#include "tools/standins/report_intake.h"

#include <analytics/schema/bootstrapperbenchmark.pb.h>
#include <analytics/schema/bootstrappererror.pb.h>
#include <analytics/schema/bootstrappersession.pb.h>
#include <analytics/schema/installreport.pb.h>
#include <analytics/schema/selfPatch.pb.h>
#include <google/protobuf/util/json_util.h>

#include <fstream>
#include <memory>

namespace Standins {

namespace {

// Matches the full name, package included, and returns a new empty message that the caller owns,
// or null for an unknown type.
std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& type) {
    const google::protobuf::Message* prototypes[] = {
        &HCY::BI::BootstrapperSession::default_instance(),
        &HCY::BI::BootstrapperError::default_instance(),
        &HCY::BI::BootstrapperInstallReport::default_instance(),
        &HCY::BI::BootstrapperSelfPatch::default_instance(),
        &HCY::BI::BootstrapperBenchmark::default_instance(),
    };
    for (const google::protobuf::Message* prototype : prototypes) {
        if (prototype->GetDescriptor()->full_name() == type) return std::unique_ptr<google::protobuf::Message>(prototype->New());
    }
    return nullptr;
}

}  // namespace

ReportIntake::ReportIntake(std::string path, std::string logFile)
    : m_path(std::move(path)), m_logFile(std::move(logFile)) {
    Answer ok;
    ok.status = 200;
    m_server.Script(m_path, {ok});
    // The responder holds this object's address, so the object must stay where it is while the
    // server runs.
    m_server.SetResponder(m_path, [this](const LoggedRequest& request, Answer scripted) {
        return Receive(request, std::move(scripted));
    });
}

void ReportIntake::Script(std::vector<Answer> answers) { m_server.Script(m_path, std::move(answers)); }

void ReportIntake::Refuse() { m_server.Stop(); }

std::vector<std::string> ReportIntake::Lines() const {
    // The copy is made under the lock, so the caller can walk it while further reports arrive.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

size_t ReportIntake::RefusedCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
}

Answer ReportIntake::Receive(const LoggedRequest& request, Answer scripted) {
    const std::string type = request.Header("irrh-x-proto-message-type");
    std::unique_ptr<google::protobuf::Message> message = NewMessage(type);
    std::string json;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    // The order matters: the null check guards the parse, and the JSON is made from a parsed
    // message only. Parsing keeps unknown fields instead of failing on them, so they are checked
    // separately.
    const bool decoded = request.method == "POST" && message && message->ParseFromString(request.body) &&
                         message->GetReflection()->GetUnknownFields(*message).empty() &&
                         google::protobuf::util::MessageToJsonString(*message, &json, options).ok();
    // Decoding touches only local data, so the lock starts here. It covers the file write too,
    // which keeps the file in the same order as m_lines.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!decoded) {
        ++m_refused;
        // A refusal takes precedence over whatever answer was scripted.
        Answer refused;
        refused.status = 400;
        refused.body = "report does not decode";
        return refused;
    }
    // The type is one of the five known names, so it needs no escaping.
    const std::string line = "{\"type\":\"" + type + "\",\"message\":" + json + "}";
    m_lines.push_back(line);
    // The temporary stream closes at the end of the statement, so the line has left its buffer
    // before the answer is returned.
    if (!m_logFile.empty()) std::ofstream(m_logFile, std::ios::app) << line << "\n";
    return scripted;
}

}  // namespace Standins
