/*
 * Runs JSON text through the payload readers and writers, then checks how GameData exchanges
 * records between threads. Most tests parse a literal, pass the object to a reader and look at
 * both the result and the target, because a failed read can still have changed some fields.
 * Written text is parsed back before it is compared, so escaping is covered as well. The tests
 * build their own objects and do not depend on one another, but inside a test the calls often
 * build on earlier ones.
 */
#include "agent/payload/game_data.h"
#include "agent/payload/game_session.h"
#include "agent/payload/install_form.h"
#include "agent/payload/install_progress.h"
#include "agent/payload/json_members.h"
#include "agent/payload/local_request_info.h"
#include "agent/payload/server_data.h"

#include "json/reader.h"
#include "json/typed_access.h"

#include <gtest/gtest.h>

#include <thread>

namespace Agent {
namespace {

// Starts from a new object on each call, so no member carries over from one text to the next.
json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

TEST(ServerDataTest, ReadsKeysAndTheUpdateMethod) {
    const struct {
        const char* method;
        // Both "repair" and the empty text give 2, so 2 is not tied to a single method name.
        int32_t expected;
    } cases[] = {{"patch on demand", 0}, {"client update", 1}, {"repair", 2}, {"", 2}};
    for (const auto& c : cases) {
        // A new record for each case keeps the previous method's result from hiding a read that
        // sets nothing.
        ServerData data;
        ReadServerData(Parse(std::string(R"({"update_method": ")") + c.method + "\"}"), data);
        EXPECT_EQ(data.updateMethod, c.expected) << c.method;
    }
    ServerData data;
    // The 5 among the locales is skipped and the texts on both sides of it are kept. The
    // last_played value does not fit in 32 bits, so the field must be wider.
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
    // The first read changes the new record; the second finds the same values and reports no
    // change.
    EXPECT_TRUE(UpdateServerData(reply, data));
    EXPECT_FALSE(UpdateServerData(reply, data));
    ServerData copy = data;
    // Flipping the flag makes the two records differ whatever value it had before.
    copy.received = !data.received;
    EXPECT_TRUE(copy.SameAs(data));  // `received` is not compared
    copy.installedLocales.push_back("x");
    EXPECT_FALSE(copy.SameAs(data));
}

TEST(InstallProgressTest, ReportsOnlyRealChanges) {
    InstallProgressInfo progress;
    const json::Object first = Parse(R"({"state": 1001, "progress": 0.25, "download_rate": 100,
                                          "error_details": {"a": "b"}, "download_total": [1, 2]})");
    EXPECT_TRUE(UpdateInstallProgress(first, progress));
    EXPECT_FALSE(UpdateInstallProgress(first, progress));  // the same values again
    // An object with one member is a valid update: the rate goes from 100 to 101 and the stored
    // details survive.
    EXPECT_TRUE(UpdateInstallProgress(Parse(R"({"download_rate": 101})"), progress));
    EXPECT_EQ(progress.errorDetails, (std::map<std::string, std::string>{{"a", "b"}}));
    // Details holding a number leave the stored ones unchanged.
    EXPECT_FALSE(UpdateInstallProgress(Parse(R"({"error_details": {"a": "c", "n": 1}})"), progress));
    // Had the texts been taken one by one, "a" would now be "c"; the number beside it rejects the
    // whole map.
    EXPECT_EQ(progress.errorDetails.at("a"), "b");
    // The error before the last read is kept.
    UpdateInstallProgress(Parse(R"({"error": 2300})"), progress);
    UpdateInstallProgress(Parse(R"({"error": 0})"), progress);
    // The read of 0 saved the 2300 it replaced. A further read would be needed to move the 0 on.
    EXPECT_EQ(progress.previousError, 2300u);
    EXPECT_EQ(progress.error, 0u);
}

TEST(InstallFormTest, ReadsMembersInOrderAndStopsAtAFault) {
    InstallForm form;
    // Set before the read so that a reset can be told from a value left alone.
    form.finalized = true;
    form.eulaInfo.accepted = true;
    // "language" lacks "list": read up to and including "game_dir".
    EXPECT_FALSE(ReadInstallForm(Parse(R"({"tome_path": {"tome_dir": "/t"},
        "game_dir": {"required_space": 77, "default": "/Games"}, "language": {"default": ["enUS"]},
        "finalized": false})"),
                                 form));
    EXPECT_EQ(form.eulaInfo.url, "");  // absent: reset to its defaults
    EXPECT_FALSE(form.eulaInfo.accepted);
    EXPECT_EQ(form.tomeInfo.tomeDir, "/t");
    EXPECT_EQ(form.gameDirInfo.requiredSpace, 77);
    EXPECT_EQ(form.gameDirInfo.defaultDir, "/Games");
    EXPECT_TRUE(form.finalized);  // kept

    // A default directory does not make up for the missing required_space.
    EXPECT_FALSE(ReadInstallForm(Parse(R"({"game_dir": {"default": "/x"}})"), form));  // no required_space
    EXPECT_FALSE(ReadInstallForm(Parse(R"({"eula": "yes"})"), form));                 // not an object
    // A language member with only a list is accepted, so the failure above came from the missing
    // list and not from a missing default.
    ASSERT_TRUE(ReadInstallFormMember(Parse(R"({"form": {"language": {"list": ["enUS", "deDE"]},
        "eula": {"url": "https://e", "error": 3}, "finalized": true}})"),
                                      "form", form));
    EXPECT_EQ(form.languageInfo.list, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_TRUE(form.finalized);
    EXPECT_TRUE(form.HasError());
    // The member exists but is an array, which is refused like any other value that is not an
    // object.
    EXPECT_FALSE(ReadInstallFormMember(Parse(R"({"form": []})"), "form", form));
}

TEST(FormAnswerTest, WritesOnlyWhatIsSet) {
    LocalRequestInfo answer;
    answer.gameDir = "/Games/X";
    std::string text;
    WriteFormAnswer(answer, text);
    json::Object written = Parse(text);
    // Two members although only the directory was set: an empty tome_torrent goes out with it.
    ASSERT_EQ(written.Size(), 2u);
    std::string value = "?";
    EXPECT_TRUE(JsonTryGet<std::string>(written, "game_dir", value));
    EXPECT_EQ(value, "/Games/X");
    EXPECT_TRUE(JsonTryGet<std::string>(written, "tome_torrent", value));
    EXPECT_EQ(value, "");

    answer.primaryLanguage = "enUS";
    answer.languages = {"enUS", "deDE"};
    // The kind picks the member name for the tome value: here tome_path, where the first answer
    // had tome_torrent.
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
    for (const auto& member : written) names.push_back(member.name);
    // The primary language gets no member of its own, and the tome member comes last, after
    // finalized.
    EXPECT_EQ(names, (std::vector<std::string>{"game_dir", "eula", "language", "authentication_key", "finalized",
                                               "tome_path"}));
}

TEST(GameSessionTest, ReadsAndRequiresThePid) {
    GameSession session;
    // The pid of 0 is accepted because presence is what counts, not the value.
    EXPECT_TRUE(ReadGameSessionMember(Parse(R"({"s": {"pid": 0, "launch_arguments": "-x -y"}})"), "s", session));
    EXPECT_EQ(session.pid, 0u);
    EXPECT_EQ(session.launchArguments, std::vector<std::string>{"-x -y"});
    GameSession none;
    EXPECT_FALSE(ReadGameSession(Parse(R"({"launch_path": "/a"})"), none));
    // The member must be an object; a bare number is refused even though a pid is a number too.
    EXPECT_FALSE(ReadGameSessionMember(Parse(R"({"s": 5})"), "s", none));
}

TEST(JsonMembersTest, LinksFirstMembersAndSetters) {
    const json::Object list = Parse(R"({"g1": {"link": "/game/g1"}, "g2": {"link": 5}, "g3": "x"})");
    std::string link;
    EXPECT_TRUE(GetLink(list, "g1", link));
    EXPECT_EQ(link, "/game/g1");
    // A link that is a number fails, and so does an entry that is a plain text instead of an
    // object.
    EXPECT_FALSE(GetLink(list, "g2", link));
    EXPECT_FALSE(GetLink(list, "g3", link));
    std::string name, text;
    EXPECT_TRUE(GetFirstStringMember(Parse(R"({"uninstall": "/u/1", "x": 2})"), name, text));
    EXPECT_EQ(name + " " + text, "uninstall /u/1");
    // The same two members as above in the other order: x now comes first and is not a text, so
    // the lookup fails.
    EXPECT_FALSE(GetFirstStringMember(Parse(R"({"x": 2, "uninstall": "/u"})"), name, text));
    EXPECT_FALSE(GetFirstStringMember(json::Object(), name, text));

    ParsedData data;
    SetBool(data, "opt_in_feedback", true);
    SetText(data, "a", "b");
    // The second write to this name changes the value in place, so "a" still comes after it.
    SetBool(data, "opt_in_feedback", false);
    EXPECT_EQ(data.memberNames, (std::vector<std::string>{"opt_in_feedback", "a"}));
    // Starts as true, so the false below can only come from the text that was written and parsed.
    bool flag = true;
    EXPECT_TRUE(JsonTryGet<bool>(Parse(WriteParsedData(data)), "opt_in_feedback", flag));
    EXPECT_FALSE(flag);
}

TEST(GameDataTest, SwapsTheServerDataAsAWhole) {
    Scoped<GameData> data(new GameData("g1"));
    EXPECT_EQ(data->DataPolicyKey().text, "game data g1");
    Scoped<ServerData> before = data->GetServerData();
    Scoped<ServerData> same(new ServerData());
    // A record equal to the current one is reported as no change.
    EXPECT_FALSE(data->TakeServerData(same));
    EXPECT_TRUE(before->received);
    Scoped<ServerData> changed(new ServerData());
    changed->playable = true;
    EXPECT_TRUE(data->TakeServerData(changed));
    // Comparing addresses shows that the given record itself is now current, so the caller and
    // GameData share it.
    EXPECT_EQ(data->GetServerData().get(), changed.get());
    EXPECT_FALSE(before->playable);  // the old snapshot stays as it was
    EXPECT_TRUE(data->SetInstalled(true));
    // Setting the value it already has returns false, as with an equal record.
    EXPECT_FALSE(data->SetInstalled(true));
}

TEST(GameDataTest, ReadersOnAnotherThreadSeeWholeRecords) {
    Scoped<GameData> data(new GameData("g1"));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            Scoped<ServerData> snapshot = data->GetServerData();
            // Other text here would mean a torn or unexpected record. The starting record counts
            // as well, since the reader may look before the first swap.
            EXPECT_TRUE(snapshot->currentVersion == "0.0.0.0" || snapshot->currentVersion == "1.0");
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // A new record per round leaves the ones the reader may still hold untouched.
        Scoped<ServerData> next(new ServerData());
        next->currentVersion = i % 2 != 0 ? "1.0" : "0.0.0.0";
        data->TakeServerData(next);
    }
    // Must come before the join, which would otherwise wait for a loop that never ends.
    done.store(true);
    reader.join();
}

}  // namespace
}  // namespace Agent
