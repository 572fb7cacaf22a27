/*
 * Lets a link through to the configured opener only after its scheme, host and characters have
 * been checked. The check comes before the setting is read and before a process is started, and
 * each failure returns false with its message. The unwatched form is the watched one with no place
 * for the child.
 */
#include "platform/url_opener.h"

#include <cstring>

#include "platform/process_spawn.h"
#include "platform/settings.h"

namespace Platform {

namespace {

// `prefix` must be lower case already: just the letters of `text` are folded, A to Z alone, so the
// locale plays no part.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool IsOpenableUrl(const std::string& url) {
    size_t rest = 0;
    if (StartsWithNoCase(url, "http://")) {
        rest = 7;
    } else if (StartsWithNoCase(url, "https://")) {
        rest = 8;
    } else {
        return false;
    }
    if (url.size() == rest || url[rest] == '/') return false;  // no host
    for (char c : url) {
        // Unsigned, since a UTF-8 byte such as 0xC3 is negative where char is signed and would
        // pass for a control character.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool StartUrlOpener(const std::string& url, std::shared_ptr<ChildProcess>* child, std::string* error) {
    auto fail = [error](const std::string& message) {
        if (error != nullptr) *error = message;
        return false;
    };
    if (!IsOpenableUrl(url)) return fail("only http and https links are opened");
    SpawnRequest request;
    request.program = GetSetting("UrlOpener");
    if (request.program.empty()) return fail("no URL opener is set (the UrlOpener setting is empty)");
    request.searchPath = true;
    request.arguments = {url};
    int errorNumber = 0;
    std::shared_ptr<ChildProcess> started = Spawn(request, &errorNumber);
    // Name the setting, so that a user missing the program knows what to change.
    if (!started) {
        return fail("cannot start " + request.program + " (the UrlOpener setting): " + std::strerror(errorNumber));
    }
    if (child != nullptr) *child = std::move(started);
    return true;
}

bool OpenUrl(const std::string& url, std::string* error) { return StartUrlOpener(url, nullptr, error); }

}  // namespace Platform
