/*
 * Writes form answers as JSON and parses them back, so the checks see what a receiver would read.
 * The first answer has little more than a game directory; the same object is then filled further
 * and written again into the same string.
 */
#include "agent/payload/local_request_info.h"
#include "agent/payload/install_form.h"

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

TEST(FormAnswerTest, WritesOnlyWhatIsSet) {
    LocalRequestInfo answer;
    answer.gameDir = "/Games/X";
    std::string text;
    WriteFormAnswer(answer, text);
    json::Object written = Parse(text);
    ASSERT_EQ(written.Size(), 2u);
    // Starts as a text that is not expected, so the empty tome_torrent below must come from the
    // parsed answer.
    std::string value = "?";
    EXPECT_TRUE(JsonTryGet<std::string>(written, "game_dir", value));
    EXPECT_EQ(value, "/Games/X");
    EXPECT_TRUE(JsonTryGet<std::string>(written, "tome_torrent", value));
    EXPECT_EQ(value, "");

    answer.primaryLanguage = "enUS";
    answer.languages = {"enUS", "deDE"};
    // With the disk kind the value goes out as tome_path, and tome_torrent is no longer among the
    // names checked at the end.
    answer.tomeKind = INSTALL_TYPE_DISK;
    answer.tomeValue = "/tome";
    answer.eulaAccepted = true;
    answer.finalized = true;
    answer.authenticationKey = "k\"ey";  // written escaped, read back whole
    WriteFormAnswer(answer, text);
    written = Parse(text);
    std::vector<std::string> languages;
    EXPECT_TRUE(JsonTryGet<std::vector<std::string>>(written, "language", languages));
    EXPECT_EQ(languages, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_TRUE(JsonTryGet<std::string>(written, "tome_path", value));
    EXPECT_EQ(value, "/tome");
    EXPECT_TRUE(JsonTryGet<std::string>(written, "authentication_key", value));
    EXPECT_EQ(value, "k\"ey");
    std::vector<std::string> names;
    // Collects the names in parsed order, which pins both the set of members and their sequence.
    for (const auto& member : written) names.push_back(member.name);
    EXPECT_EQ(names, (std::vector<std::string>{"game_dir", "eula", "language", "authentication_key", "finalized",
                                               "tome_path"}));
}

}  // namespace
}  // namespace Agent
