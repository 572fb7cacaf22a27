// Stand-in for the web-analytics pixel on 127.0.0.1: answers GETs of
// "/__utm.gif" with a 1x1 GIF and logs each hit's query parameters,
// percent-decoded, in the order they came, also as a JSON line
// {"utmwv":"5.3.9","utmac":...}. A hit whose query holds a broken escape is
// marked so. Answers can be scripted (500, stall); Refuse closes the port.
#pragma once

#include "tools/standins/http_server.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Standins {

struct PixelHit {
    std::string target;  // as sent
    std::vector<std::pair<std::string, std::string>> parameters;
    bool wellFormed = true;  // every "%" began a two-digit escape

    // The first value of `name`; empty when absent.
    std::string Parameter(const std::string& name) const;
    bool Has(const std::string& name) const;
};

// The query's parameters, decoded; `wellFormed` false for a broken escape.
PixelHit DecodePixelTarget(const std::string& target);

class AnalyticsPixel {
public:
    explicit AnalyticsPixel(std::string logFile = {});
    AnalyticsPixel(const AnalyticsPixel&) = delete;
    AnalyticsPixel& operator=(const AnalyticsPixel&) = delete;

    // "127.0.0.1:<port>", the value of the pixel-host setting.
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_server.Port()); }

    void Script(std::vector<Answer> answers);
    void Refuse();

    std::vector<PixelHit> Hits() const;
    std::vector<std::string> Lines() const;
    std::vector<LoggedRequest> Requests() const { return m_server.Requests(); }

private:
    Answer Receive(const LoggedRequest& request, Answer scripted);

    std::string m_logFile;
    mutable std::mutex m_mutex;
    std::vector<PixelHit> m_hits;
    std::vector<std::string> m_lines;
    HttpServer m_server;
};

}  // namespace Standins
