#include "analytics/request/proxy_lookup.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxyLookup, ChoosesFromTheSetting) {
    struct Case {
        const char* url;
        const char* setting;
        const char* proxy;
    };
    const Case cases[] = {
        {"http://a/x", "", ""},
        {"", "proxy:3128", ""},
        {"http://a/x", "proxy:3128", "proxy:3128"},
        {"http://a/x", "proxy", "proxy:8080"},
        {"http://a/x", "http://proxy", "http://proxy:8080"},
        {"http://a/x", "HTTPS://proxy:443", "HTTPS://proxy:443"},
        {"http://a/x", "http://user:secret@proxy/", "http://user:secret@proxy:8080/"},
        {"http://a/x", "http://user:secret@proxy:3128", "http://user:secret@proxy:3128"},
        {"http://a/x", "[::1]", "[::1]:8080"},
        {"http://a/x", "[::1]:3128", "[::1]:3128"},
        {"http://a/x", "socks5://proxy:1080", ""},
        {"http://a/x", "ftp://proxy", ""},
        {"http://a/x", "http://", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hcq::analytics::ProxyForUrl(c.url, c.setting), c.proxy) << c.url << " / " << c.setting;
    }
}

}  // namespace
