/*
 * Answers requests for one path with a tiny GIF and keeps a decoded record of the hits. The
 * constructor gives m_server a default answer and a responder that passes requests to Receive.
 * Receive splits the target with DecodePixelTarget, stores the hit and its JSON line, and hands
 * the scripted answer back unchanged. Hits and Lines return copies taken under the mutex that
 * Receive holds while storing.
 */
#include "tools/standins/analytics_pixel.h"

#include <cstdio>
#include <fstream>

namespace Standins {

namespace {

const char kPixelPath[] = "/__utm.gif";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Turns "%41" into 4 * 16 + 1 = 65, "A"; a "+" stays a plus. A broken escape keeps its percent
// sign and the characters after it are read as ordinary text. The flag is only ever cleared, so
// one flag can gather the result of several calls.
std::string Decode(const std::string& text, bool* wellFormed) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape cut off by the end of the text counts as broken, since a missing digit gives
        // -1.
        const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            *wellFormed = false;
            out.push_back('%');
            continue;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up don't compare as negative and get escaped as control
    // characters; they pass through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

}  // namespace

std::string PixelHit::Parameter(const std::string& name) const {
    for (const auto& [key, value] : parameters)
        if (key == name) return value;
    return {};
}

bool PixelHit::Has(const std::string& name) const {
    for (const auto& entry : parameters)
        if (entry.first == name) return true;
    return false;
}

PixelHit DecodePixelTarget(const std::string& target) {
    PixelHit hit;
    hit.target = target;
    const size_t question = target.find('?');
    if (question == std::string::npos) return hit;
    const std::string query = target.substr(question + 1);
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop; "a=1&&b" gives a with "1" and b
    // with an empty value.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string piece = query.substr(start, end - start);
        if (!piece.empty()) {
            const size_t equals = piece.find('=');
            const std::string name = piece.substr(0, equals);
            const std::string value = equals == std::string::npos ? std::string() : piece.substr(equals + 1);
            // Decoding comes after the split, so an escaped "&" or "=" stays part of its name or
            // value.
            hit.parameters.emplace_back(Decode(name, &hit.wellFormed), Decode(value, &hit.wellFormed));
        }
        start = end + 1;
    }
    return hit;
}

AnalyticsPixel::AnalyticsPixel(std::string logFile) : m_logFile(std::move(logFile)) {
    Answer gif;
    gif.status = 200;
    gif.headers = {{"Content-Type", "image/gif"}};
    static const unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00,
                                         0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                                         0x00, 0x02, 0x01, 0x44, 0x00, 0x3B};
    gif.body.assign(reinterpret_cast<const char*>(kGif), sizeof(kGif));
    m_server.Script(kPixelPath, {gif});
    // The responder holds this, so the object must keep its address.
    m_server.SetResponder(kPixelPath, [this](const LoggedRequest& request, Answer scripted) {
        return Receive(request, std::move(scripted));
    });
}

void AnalyticsPixel::Script(std::vector<Answer> answers) { m_server.Script(kPixelPath, std::move(answers)); }

void AnalyticsPixel::Refuse() { m_server.Stop(); }

std::vector<PixelHit> AnalyticsPixel::Hits() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hits;
}

std::vector<std::string> AnalyticsPixel::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

Answer AnalyticsPixel::Receive(const LoggedRequest& request, Answer scripted) {
    PixelHit hit = DecodePixelTarget(request.target);
    std::string line = "{";
    for (const auto& [name, value] : hit.parameters) {
        if (line.size() > 1) line += ",";
        line += JsonString(name) + ":" + JsonString(value);
    }
    line += "}";
    // Taken after the parsing to keep the lock short, and held through the file append so that the
    // log has the same order as m_lines.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hits.push_back(std::move(hit));
    m_lines.push_back(line);
    if (!m_logFile.empty()) std::ofstream(m_logFile, std::ios::app) << line << "\n";
    return scripted;
}

}  // namespace Standins
