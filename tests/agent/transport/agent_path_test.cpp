/*
 * Runs a table of paths through IsSafeAgentPath and compares each verdict.
 */
#include "agent/transport/agent_path.h"

#include <gtest/gtest.h>

namespace Agent {
namespace {

TEST(AgentPathTest, OnlyPlainPathsOnTheAgentsHost) {
    struct Case {
        std::string_view path;
        bool safe;
    };
    // The zero-byte case needs its explicit length of 4: built from the bare literal, the view
    // would end at "/a".
    const Case cases[] = {
        {"/install/g1", true},   {"/game/halcyra?x=1", true}, {"/", true},
        {"", false},             {"install/g1", false},       {"http://evil.example/x", false},
        {"//evil.example/x", false}, {"/\\evil", false},      {"/a b", false},
        {"/a\r\nHost: x", false}, {std::string_view("/a\0b", 4), false}, {"/a\x7f", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSafeAgentPath(c.path), c.safe) << c.path;
}

}  // namespace
}  // namespace Agent
