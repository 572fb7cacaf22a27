// Stand-in for the analytics report intake on 127.0.0.1. It accepts POSTs
// at its path, decodes each body with the program's own report schemas by
// the type that the header "irrh-x-proto-message-type" names, and logs one
// JSON line per report:
//
//     {"type":"HCY.BI.BootstrapperSession","message":{"session_id":"7","step":"setup-start",...}}
//
// (field names as in the schemas; 64-bit numbers as strings). A body that
// does not decode - unknown type, broken wire data, a field the schema does
// not have - is refused with 400 and not logged. Answers can be scripted per
// request (500, a stall until the stand-in stops), and Refuse closes the
// port so that connections are refused.
#pragma once

#include "tools/standins/http_server.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace Standins {

class ReportIntake {
public:
    // `logFile`, when given, receives every JSON line as well.
    explicit ReportIntake(std::string path = "/submit/HCY_APP", std::string logFile = {});
    ReportIntake(const ReportIntake&) = delete;
    ReportIntake& operator=(const ReportIntake&) = delete;

    std::string Url() const { return m_server.Url(m_path); }
    int Port() const { return m_server.Port(); }
    const std::string& Path() const { return m_path; }

    // Request n gets answers[n] once decoded (the last repeats); 200 by default.
    void Script(std::vector<Answer> answers);
    // Stops serving: later connections are refused, held answers end.
    void Refuse();

    // The JSON lines of the accepted reports, in arrival order.
    std::vector<std::string> Lines() const;
    size_t RefusedCount() const;
    std::vector<LoggedRequest> Requests() const { return m_server.Requests(); }

private:
    Answer Receive(const LoggedRequest& request, Answer scripted);

    std::string m_path;
    std::string m_logFile;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    size_t m_refused = 0;
    HttpServer m_server;  // last: it stops before the log goes
};

}  // namespace Standins
