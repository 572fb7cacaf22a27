/*
 * Splits a URL into a file name and the base URLs that may serve it, and registers those bases in
 * a reference-counted server list held from constructor to destructor.
 */
#include "core/url/url_source.h"

#include <vector>

namespace Valdrex {
namespace URL {

void SplitServerUrl(const std::string& url, std::string* fileName, ServerList* list) {
    const size_t slash = url.rfind('/');
    if (slash == std::string::npos) {
        list->AddServer(url);
        return;
    }
    *fileName = url.substr(slash + 1);
    list->AddServer(url.substr(0, slash + 1));
}

UrlSource::UrlSource(const std::string& url) : m_url(url), m_servers(new ServerList) {
    m_servers->AddRef();
    SplitServerUrl(m_url, &m_fileName, m_servers);
}

UrlSource::UrlSource(const std::string& url, const std::string& prefixText) : m_url(url), m_servers(new ServerList) {
    m_servers->AddRef();
    std::vector<std::string> prefixes;
    for (size_t start = 0;;) {
        const size_t bar = prefixText.find('|', start);
        prefixes.push_back(prefixText.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    std::string base;
    for (const std::string& prefix : prefixes) {
        const size_t at = m_url.find(prefix);
        if (at == std::string::npos) continue;
        m_fileName = m_url.substr(at + prefix.size());
        base = m_url.substr(0, at);
        break;
    }
    // Empty when no prefix occurs or the match is at position 0; the URL is then split at its last
    // slash.
    if (base.empty()) {
        SplitServerUrl(m_url, &m_fileName, m_servers);
        return;
    }
    for (const std::string& prefix : prefixes) m_servers->AddServer(base + prefix);
}

UrlSource::~UrlSource() { m_servers->Release(); }

}  // namespace URL
}  // namespace Valdrex
