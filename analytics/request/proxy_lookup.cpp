/*
 * Checks whether a proxy setting is usable and returns it as text for libcurl, with a port added
 * when it names none. The one-argument overload reads the setting afresh on each call; the URL
 * itself is only tested for being empty.
 */
#include "analytics/request/proxy_lookup.h"

#include "platform/settings.h"

#include <cctype>

namespace hcq {
namespace analytics {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether the authority (user information, host, port) names a port.
bool HasPort(const std::string& authority) {
    // Skips the user information, whose own colon between name and password must not count as a
    // port.
    const size_t at = authority.rfind('@');
    const std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    // A bracketed IPv6 host contains colons, so only one straight after the bracket marks a port.
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        return close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':';
    }
    return host.find(':') != std::string::npos;
}

}  // namespace

std::string ProxyForUrl(const std::string& url, const std::string& setting) {
    if (url.empty() || setting.empty()) return {};
    size_t hostStart = 0;
    const size_t scheme = setting.find("://");
    if (scheme != std::string::npos) {
        const std::string name = Lower(setting.substr(0, scheme));
        if (name != "http" && name != "https") return {};
        hostStart = scheme + 3;
    }
    size_t hostEnd = setting.find('/', hostStart);
    if (hostEnd == std::string::npos) hostEnd = setting.size();
    if (hostEnd == hostStart) return {};
    if (HasPort(setting.substr(hostStart, hostEnd - hostStart))) return setting;
    std::string result = setting;
    // The port goes before any path: "proxy/x" has hostEnd 5 and becomes "proxy:8080/x".
    result.insert(hostEnd, ":8080");
    return result;
}

std::string ProxyForUrl(const std::string& url) { return ProxyForUrl(url, Platform::GetSetting("Proxy")); }

}  // namespace analytics
}  // namespace hcq
