/*
 * Checks that a session is read from JSON only when it has a pid, where 0 counts as present.
 */
#include "agent/payload/game_session.h"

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

TEST(GameSessionTest, ReadsAndRequiresThePid) {
    GameSession session;
    EXPECT_TRUE(ReadGameSessionMember(Parse(R"({"s": {"pid": 0, "launch_arguments": "-x -y"}})"), "s", session));
    EXPECT_EQ(session.pid, 0u);
    // The argument text stays one element; it is not split at the space.
    EXPECT_EQ(session.launchArguments, std::vector<std::string>{"-x -y"});
    GameSession none;
    // A launch path alone does not make a session.
    EXPECT_FALSE(ReadGameSession(Parse(R"({"launch_path": "/a"})"), none));
    EXPECT_FALSE(ReadGameSessionMember(Parse(R"({"s": 5})"), "s", none));
}

}  // namespace
}  // namespace Agent
