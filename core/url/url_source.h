// A URL split into the server list of its directory and a file name, so
// that a single URL downloads through the same fail-over machinery as a
// manifest's servers: "http://host/dir/file.txt" gives a list holding
// "http://host/dir/" (by name and by address) and the name "file.txt".
#pragma once

#include "core/url/server_list.h"

#include <string>

namespace Valdrex {
namespace URL {

// At the last "/" of `url`: `fileName` takes the rest and the text up to
// and including it is added to `list`. Without a "/" the whole URL is added
// and `fileName` keeps its value.
void SplitServerUrl(const std::string& url, std::string* fileName, ServerList* list);

class UrlSource {
public:
    explicit UrlSource(const std::string& url);
    // With a "|"-separated list of path prefixes: the first prefix found in
    // the URL splits it into a base and a file name, and the base followed
    // by each prefix becomes a server; without a base, as above.
    UrlSource(const std::string& url, const std::string& prefixes);
    ~UrlSource();
    UrlSource(const UrlSource&) = delete;
    UrlSource& operator=(const UrlSource&) = delete;

    const std::string& Url() const { return m_url; }
    const std::string& FileName() const { return m_fileName; }
    ServerList* Servers() const { return m_servers; }

private:
    std::string m_url;
    std::string m_fileName;
    ServerList* m_servers;  // counted
};

}  // namespace URL
}  // namespace Valdrex
