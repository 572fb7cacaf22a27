/*
 * Checks a game resource and its message without any agent process: replies are parsed from JSON
 * literals and handed straight to the methods that take them. What came of a call is read from the
 * policies in the fixture's handler, the operations on the resource, the local request or the
 * recorded event lines. Nothing here runs a scheduler, so whether something would be sent is read
 * from the run-now mark of a policy.
 */
#include "agent/manager/game_resource.h"

#include "agent/manager/game_messages.h"
#include "json/reader.h"
#include "tests/agent/support/recording_events.h"

#include <gtest/gtest.h>

namespace Agent {
namespace {

// The object is filled before it is indexed, so that the index covers the members just read.
// Whether the text parsed is not checked here; a mistyped literal shows up as a failed expectation
// in the caller.
ParsedData Parse(const std::string& text) {
    ParsedData data;
    json::Reader::Read(data.object, text);
    data.IndexMembers();
    return data;
}

class GameResourceTest : public ::testing::Test {
protected:
    void TearDown() override { handler->Clear(); }
    Scoped<PolicyHandler> handler{new PolicyHandler()};
};

// The last constructor argument decides: true leaves the resource without a data policy and a
// version operation, false gives it both.
TEST_F(GameResourceTest, PollingDecidesWhatANewResourceSchedules) {
    Scoped<GameResource> quiet(new GameResource("g1", handler, true));
    EXPECT_FALSE(handler->Find(GameDataPolicyKey("g1")));
    EXPECT_FALSE(quiet->FindOperation(OPTYPE_VERSION));
    EXPECT_EQ(quiet->GetPath(), "/game/g1");

    Scoped<GameResource> polled(new GameResource("g2", handler, false));
    Scoped<Policy> data = handler->Find(GameDataPolicyKey("g2"));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->IntervalUs(), 60000000u);
    EXPECT_TRUE(polled->FindOperation(OPTYPE_VERSION));
}

TEST_F(GameResourceTest, OneOperationPerKindAndPathChanges) {
    Scoped<GameResource> game(new GameResource("g1", handler, true));
    Scoped<Operation> repair = game->GetOperation(OPTYPE_REPAIR);
    EXPECT_EQ(repair->state, OPSTATE_FINISHED);  // a placeholder, made finished
    EXPECT_EQ(game->GetOperation(OPTYPE_REPAIR).get(), repair.get());
    EXPECT_EQ(game->FindOperation(OPTYPE_REPAIR).get(), repair.get());
    EXPECT_TRUE(game->SetPath("/game/g1/elsewhere"));
    EXPECT_FALSE(game->SetPath("/game/g1/elsewhere"));
}

TEST_F(GameResourceTest, GameDataTakesOverListedOperations) {
    Scoped<GameResource> polled(new GameResource("g1", handler, false));
    Scoped<ServerData> data(new ServerData());
    data->installed = true;
    // An operation name the resource does not know, here "teleport", is filed under OPTYPE_NONE
    // and keeps its URI.
    EXPECT_TRUE(polled->UpdateFromGameData(data, {{"uninstall", "/u/1"}, {"teleport", "/t/1"}}));
    EXPECT_EQ(polled->FindOperation(OPTYPE_UNINSTALL)->responseUri, "/u/1");
    EXPECT_EQ(polled->FindOperation(OPTYPE_NONE)->responseUri, "/t/1");
    // A second object with equal content: the false below shows that content is compared, not the
    // pointer.
    Scoped<ServerData> same(new ServerData());
    same->installed = true;
    EXPECT_FALSE(polled->UpdateFromGameData(same, {{"uninstall", "/u/1"}}));

    Scoped<GameResource> quiet(new GameResource("g2", handler, true));
    EXPECT_FALSE(quiet->UpdateFromGameData(data, {{"uninstall", "/u/1"}}));
    EXPECT_FALSE(quiet->FindOperation(OPTYPE_UNINSTALL));
}

TEST_F(GameResourceTest, FormAnswersSendOnlyWhenTheAgentMustHear) {
    const struct {
        const char* answer;
        bool sends;
    } cases[] = {
        {R"({"eula": true})", true},
        {R"({"expansionLevel": 2})", false},
        {R"({"force_interrupt": false})", true},
        {R"({})", false},
        {R"({"game_dir": 5})", false},  // another kind: skipped
        {R"({"tome_path": ""})", true},  // same value, but the kind becomes disk
        {R"({"selected_locale": "deDE"})", true},
        {R"({"expansionLevel": 0})", false},  // unchanged
    };
    for (const auto& c : cases) {
        Scoped<GameResource> game(new GameResource("g1", handler, true));
        Scoped<Operation> install = game->GetOperation(OPTYPE_INSTALL);
        Scoped<Policy> policy = handler->Find(install->GetPolicyKey());
        ASSERT_TRUE(policy);
        // Takes down the run-now mark left from making the operation, so that a mark seen below
        // can come only from the form answer.
        policy->AfterRun();
        game->SubmitInstallForm(Parse(c.answer));
        EXPECT_EQ(policy->RunNowSet(), c.sends) << c.answer;
    }
}

TEST_F(GameResourceTest, FormAnswersMergeIntoTheLocalRequest) {
    Scoped<GameResource> game(new GameResource("g1", handler, true));
    game->SubmitInstallForm(Parse(R"({"add_language": "deDE"})"));
    game->SubmitInstallForm(Parse(R"({"add_language": "deDE"})"));
    // Two form answers left a single "deDE"; this one is pushed past the form to force a
    // duplicate, which gives the two entries expected below.
    game->GetGameData()->GetLocalRequest()->languages.push_back("deDE");
    game->SubmitInstallForm(Parse(R"({"add_language": "frFR", "game_dir": "/G", "tome_torrent": "t"})"));
    // Fetched once and read again after the next answer, which works because the game data hands
    // out its one shared request object.
    Scoped<LocalRequestInfo> info = game->GetGameData()->GetLocalRequest();
    EXPECT_EQ(info->languages, (std::vector<std::string>{"deDE", "deDE", "frFR"}));
    EXPECT_EQ(info->gameDir, "/G");
    EXPECT_EQ(info->tomeValue, "t");
    EXPECT_EQ(info->tomeKind, INSTALL_TYPE_TORRENT);
    game->SubmitInstallForm(Parse(R"({"remove_language": "deDE", "tome_path": "/disk"})"));
    EXPECT_EQ(info->languages, std::vector<std::string>{"frFR"});  // both entries go
    EXPECT_EQ(info->tomeKind, INSTALL_TYPE_DISK);
}

TEST_F(GameResourceTest, GameDataMessageReportsChangesOnce) {
    Scoped<GameResource> game(new GameResource("g1", handler, false));
    Scoped<GameMessage> message(new GameMessage(game));
    AgentTest::RecordingEvents events;
    // Follows the runner's order: the reply is taken first, and events go out only if it left the
    // message in MSG_DISPATCH.
    auto reply = [&](const char* text) {
        message->OnReply(200, Parse(text));
        if (message->state == MSG_DISPATCH) message->DispatchEvents(events);
    };
    Scoped<Policy> version = handler->Find(game->GetOperation(OPTYPE_VERSION)->GetPolicyKey());
    version->AfterRun();
    reply(R"({"playable": true, "update_method": "client update"})");
    EXPECT_EQ(events.Lines(), (std::vector<std::string>{"OnGameData g1", "OnGameReported g1"}));
    EXPECT_TRUE(version->RunNowSet());  // newly installed with a known update method
    reply(R"({"playable": true, "update_method": "client update"})");
    EXPECT_EQ(events.Lines().size(), 2u);  // the same data again: nothing

    message->OnNotFound();
    message->DispatchEvents(events);
    EXPECT_EQ(events.Lines().back(), "OnGameUninstalled g1");
    EXPECT_FALSE(game->GetGameData()->GetServerData()->installed);
    // The first reply was playable too, but raised no playable change because the game was new
    // then; hence a count of one over the whole test.
    reply(R"({"playable": true})");  // known before: playable now counts
    EXPECT_EQ(events.Count("OnPlayableChanged g1"), 1u);
}

}  // namespace
}  // namespace Agent
