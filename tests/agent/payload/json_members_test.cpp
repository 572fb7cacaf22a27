/*
 * Checks the lookups that pull a text out of a JSON object and the setters that build one. The
 * setters are checked twice, on the stored names and on the written text parsed back.
 */
#include "agent/payload/json_members.h"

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

TEST(JsonMembersTest, LinksFirstMembersAndSetters) {
    const json::Object list = Parse(R"({"g1": {"link": "/game/g1"}, "g2": {"link": 5}, "g3": "x"})");
    std::string link;
    EXPECT_TRUE(GetLink(list, "g1", link));
    EXPECT_EQ(link, "/game/g1");
    EXPECT_FALSE(GetLink(list, "g2", link));
    EXPECT_FALSE(GetLink(list, "g3", link));
    std::string name, text;
    EXPECT_TRUE(GetFirstStringMember(Parse(R"({"uninstall": "/u/1", "x": 2})"), name, text));
    EXPECT_EQ(name + " " + text, "uninstall /u/1");
    // Only the first member is looked at: x holds a number, so the text after it is not searched
    // for.
    EXPECT_FALSE(GetFirstStringMember(Parse(R"({"x": 2, "uninstall": "/u"})"), name, text));
    EXPECT_FALSE(GetFirstStringMember(json::Object(), name, text));

    ParsedData data;
    SetBool(data, "opt_in_feedback", true);
    SetText(data, "a", "b");
    // Setting a name again replaces its value and keeps its place, so the list below has two
    // names, not three.
    SetBool(data, "opt_in_feedback", false);
    EXPECT_EQ(data.memberNames, (std::vector<std::string>{"opt_in_feedback", "a"}));
    bool flag = true;
    EXPECT_TRUE(JsonTryGet<bool>(Parse(WriteParsedData(data)), "opt_in_feedback", flag));
    EXPECT_FALSE(flag);
}

}  // namespace
}  // namespace Agent
