/*
 * Checks how a server reply is read into ServerData and how two records are compared. Reading is
 * tested on new records, so the defaults show through where a value has the wrong type. Change
 * tracking applies one reply twice to the same record.
 */
#include "agent/payload/server_data.h"

#include "json/reader.h"
#include "json/typed_access.h"

#include <gtest/gtest.h>

namespace Agent {
namespace {

json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

TEST(ServerDataTest, ReadsKeysAndTheUpdateMethod) {
    const struct {
        const char* method;
        int32_t expected;
    } cases[] = {{"patch on demand", 0}, {"client update", 1}, {"repair", 2}, {"", 2}};
    for (const auto& c : cases) {
        ServerData data;
        ReadServerData(Parse(std::string(R"({"update_method": ")") + c.method + "\"}"), data);
        EXPECT_EQ(data.updateMethod, c.expected) << c.method;
    }
    ServerData data;
    // Wrong types are passed over singly: the 5 drops out of the locales, and the numeric
    // local_version leaves its default, while the other members are still read.
    ReadServerData(Parse(R"({"playable": true, "install_dir": "/g", "display_locales": ["enUS", 5, "deDE"],
                             "last_played": 1700000000123, "local_version": 7})"),
                   data);
    EXPECT_TRUE(data.playable);
    EXPECT_EQ(data.installDir, "/g");
    EXPECT_EQ(data.displayLocales, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_EQ(data.lastPlayed, 1700000000123);
    EXPECT_EQ(data.localVersion, "0.0.0.0");  // a number is not a text: default kept
}

TEST(ServerDataTest, ChangeTrackingAndEquality) {
    ServerData data;
    const json::Object reply = Parse(R"({"playable": true, "update_progress": 0.5})");
    EXPECT_TRUE(UpdateServerData(reply, data));
    // The values are already stored, so the same reply no longer counts as a change.
    EXPECT_FALSE(UpdateServerData(reply, data));
    ServerData copy = data;
    copy.received = !data.received;
    EXPECT_TRUE(copy.SameAs(data));  // `received` is not compared
    // One extra locale is enough to make the records differ.
    copy.installedLocales.push_back("x");
    EXPECT_FALSE(copy.SameAs(data));
}

}  // namespace
}  // namespace Agent
