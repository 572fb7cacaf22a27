// The proxy that analytics requests go through, from the program's proxy
// setting: an HTTP or HTTPS proxy (with or without its scheme) is used, and
// one that names no port gets port 8080; a SOCKS or other kind of proxy, an
// empty setting or an empty URL means a direct connection.
#pragma once

#include <string>

namespace hcq {
namespace analytics {

// The libcurl proxy text for `url` under the setting text `setting`; empty
// for a direct connection.
std::string ProxyForUrl(const std::string& url, const std::string& setting);

// The same with the "Proxy" setting.
std::string ProxyForUrl(const std::string& url);

}  // namespace analytics
}  // namespace hcq
