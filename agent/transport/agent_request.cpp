/*
 * Resets a request between uses, builds its URL and picks the pipe name for an attempt.
 */
#include "agent/transport/agent_request.h"

#include <cstdio>

namespace Agent {

void AgentRequest::Reset() {
    method.clear();
    path.clear();
    host = nullptr;
    port = 0;
    headers.clear();
    body.clear();
    pipeName.clear();
    alternatePipeName.clear();
    m_url.clear();
    pipeToggle = false;
    kind = TRANSPORT_CURL;
}

// Once built, the URL ignores changes to host, port or path until Reset clears it.
const std::string& AgentRequest::GetUrl() {
    if (m_url.empty()) {
        if (host == nullptr) {
            m_url = path;
        } else {
            char url[1024];
            std::snprintf(url, sizeof url, "http://%s:%d%s", host, static_cast<int>(port), path.c_str());
            m_url = url;
        }
    }
    return m_url;
}

// After Reset, NextPipeName(true) gives the alternate name and a second such call the name with
// the port.
const std::string& AgentRequest::NextPipeName(bool flip) {
    if (flip) pipeToggle = !pipeToggle;
    return pipeToggle ? alternatePipeName : pipeName;
}

}  // namespace Agent
