/*
 * Checks how a URL is divided into server URLs and a file name. Each row builds one source, then
 * compares its file name, its records without a host and the server list's reference count.
 */
#include "core/url/url_source.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> Urls(const Valdrex::URL::UrlSource& source) {
    std::vector<std::string> urls;
    for (const auto& record : source.Servers()->Snapshot())
        if (record.host.empty()) urls.push_back(record.url);
    return urls;
}

TEST(UrlSource, SplitsAtTheLastSlashOrByAPrefixList) {
    struct Case {
        const char* url;
        const char* prefixes;  // null: the plain form
        const char* fileName;
        std::vector<std::string> servers;
    } cases[] = {
        {"file:///h/dir/file.txt", nullptr, "file.txt", {"file:///h/dir/"}},
        {"noslash", nullptr, "", {"noslash"}},
        {"file:///h/x/data/f", "/x/|/y/", "data/f", {"file:///h/x/", "file:///h/y/"}},
        {"file:///h/z/f", "/x/|/y/", "f", {"file:///h/z/"}},
    };
    for (const Case& c : cases) {
        auto source = c.prefixes ? std::make_unique<Valdrex::URL::UrlSource>(c.url, c.prefixes)
                                 : std::make_unique<Valdrex::URL::UrlSource>(c.url);
        EXPECT_EQ(source->FileName(), c.fileName) << c.url;
        EXPECT_EQ(Urls(*source), c.servers) << c.url;
        EXPECT_EQ(source->Servers()->RefCount(), 1) << c.url;
    }
}

}  // namespace
