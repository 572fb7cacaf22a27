// The request and reply records of the agent transports. The worker owns
// one of each and resets them for every request: a message fills method,
// path and body, the agent server adds host, port, the two headers, both
// pipe names and the transport kind. The URL is built on first use and kept
// until the next reset.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Agent {

enum TransportKind : int32_t {
    TRANSPORT_CURL = 0,             // HTTP only
    TRANSPORT_NAMEDPIPE = 1,        // named pipe only
    TRANSPORT_CURL_NAMEDPIPE = 2,   // HTTP, then the pipe
    TRANSPORT_NAMEDPIPE_CURL = 3,   // the pipe, then HTTP
};

struct AgentRequest {
    std::string method;
    std::string path;
    const char* host = nullptr;
    uint16_t port = 0;
    std::map<std::string, std::string> headers;  // sent in key order
    std::string body;                            // empty: no body
    std::string pipeName;                        // "<agent>.<port>.pipe"
    std::string alternatePipeName;               // "<agent>.pipe"
    int32_t kind = TRANSPORT_CURL;
    bool pipeToggle = false;                     // false: the name with the port

    void Reset();
    // "http://host:port/path" when a host is set, else the path; kept.
    const std::string& GetUrl();
    // The pipe name of the next attempt: flips the toggle first when `flip`.
    const std::string& NextPipeName(bool flip);

private:
    std::string m_url;
};

struct AgentReply {
    int32_t status = 0;  // HTTP status or the pipe's status word; 0 when none was read
    std::string body;

    void Clear() {
        status = 0;
        body.clear();
        body.shrink_to_fit();
    }
};

}  // namespace Agent
