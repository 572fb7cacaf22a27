/*
 * Checks the answers a manifest gives once it is parsed and resolved: usage by time of day,
 * weighted server choice, remote URLs, retry counts, directory lists and file records. The time
 * slot test works on a bare server item; the others feed text to Load and query the same info
 * object. Files are looked up by an id made from the full path under the temporary directory, so
 * that directory has to be the manifest's base. Random draws are set by the test, which makes each
 * server choice predictable.
 */
#include "streaming/manifest/manifest_info.h"

#include "streaming/layer/path_id.h"
#include "tests/streaming/streaming_seam.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using Valdrex::Streaming::GetPathId;
using Valdrex::Streaming::ManifestInfo;
namespace M = Valdrex::Streaming::Manifests;

// Nanoseconds counted from zero, so the times land on the first day: 2:00 is 120 minutes, 7200
// seconds, 7200000000000.
Valdrex::Time::Timestamp At(int hour, int minute) {
    return (static_cast<int64_t>(hour) * 60 + minute) * 60 * 1000000000LL;
}

class ManifestQueries : public StreamingTest::SeamTest {
protected:
    // The ASSERT macros return from the function they stand in, so this has to stay void.
    // References are resolved only after the whole text is read, which lets an item name a slot or
    // path defined further down.
    void Load(const std::string& text) {
        info.SetBaseDirectory(dir.path());
        ASSERT_TRUE(info.ReadDirectFileFromBuffer(text.data(), text.size())) << Errors();
        ASSERT_TRUE(info.ResolveReferences()) << Errors();
    }
    uint32_t Id(const std::string& name) { return GetPathId(dir.At(name).c_str()); }

    Testing::TempDir dir;
    ManifestInfo info;
};

// A slot holds from its start up to but not including its end: 22:00 to 2:00 at usage 0 gives 0 at
// 1:59 and the default 100 at 2:00. Where slots overlap, the one applied last wins: 10:00 to 12:00
// at 0 followed by 8:00 to 11:00 at 70 gives 70 at 10:30 and 0 at 11:00.
TEST_F(ManifestQueries, TimeSlotsSetTheUsageInsideThemAndLeaveOtherTimes) {
    struct Case {
        const char* name;
        std::vector<std::tuple<const char*, const char*, int>> slots;
        std::vector<std::pair<Valdrex::Time::Timestamp, int>> expect;
    } cases[] = {
        {"no slot", {}, {{At(0, 0), 100}, {At(23, 59), 100}}},
        {"past midnight", {{"22:00", "2:00", 0}},
         {{At(0, 0), 0}, {At(1, 59), 0}, {At(2, 0), 100}, {At(21, 59), 100}, {At(22, 0), 0}, {At(23, 59), 0}}},
        {"equal start and end: all day", {{"5:00", "5:00", 40}}, {{At(0, 0), 40}, {At(12, 0), 40}}},
        {"hour alone", {{"8", "9", 10}}, {{At(7, 59), 100}, {At(8, 0), 10}, {At(9, 0), 100}}},
        {"up to midnight", {{"20:00", "0:00", 5}}, {{At(19, 0), 100}, {At(20, 0), 5}, {At(23, 59), 5}}},
        {"a later slot inside an earlier one", {{"8:00", "18:00", 50}, {"10:00", "12:00", 0}},
         {{At(9, 0), 50}, {At(10, 0), 0}, {At(12, 0), 50}, {At(18, 0), 100}}},
        {"an earlier slot placed before a later one", {{"10:00", "12:00", 0}, {"8:00", "11:00", 70}},
         {{At(8, 0), 70}, {At(10, 30), 70}, {At(11, 0), 0}, {At(12, 0), 100}}},
    };
    for (const Case& c : cases) {
        M::ServerItem server("s");
        for (const auto& [start, end, usage] : c.slots)
            server.ApplyTimeslot(M::ParseTimeOfDay(start), M::ParseTimeOfDay(end), usage);
        for (const auto& [time, usage] : c.expect)
            EXPECT_EQ(server.UsageAt(time), usage) << c.name << " at " << time / 60000000000LL << " min";
    }
}

TEST_F(ManifestQueries, ServersAreChosenByWeightAndCounted) {
    Load("server=a\nlocation=http://a/\ntimeslotid=w50\n"
         "server=b\nlocation=http://b/\ntimeslotid=w30\n"
         "server=c\nlocation=http://c/\ntimeslotid=w20\n"
         "server=off\nlocation=http://off/\ntimeslotid=w0\n"
         "timeslot=w50\nstarttime=0:00\nendtime=0:00\nusage=50\n"
         "timeslot=w30\nstarttime=0:00\nendtime=0:00\nusage=30\n"
         "timeslot=w20\nstarttime=0:00\nendtime=0:00\nusage=20\n"
         "timeslot=w0\nstarttime=0:00\nendtime=0:00\nusage=0\n"
         "file=f\nsize=5\nname=f.bin\npath=p\nserverpath=p\npath=dir/\n");
    // The weights 50, 30 and 20 add up to 100, so a covers draws 0 to 49, b 50 to 79 and c 80 to
    // 99. A draw past the sum wraps round: 149 becomes 49 and falls to a. The slots run from 0:00
    // to 0:00, the whole day, so the clock does not matter.
    const struct {
        int random;
        const char* location;
    } picks[] = {{0, "http://a/"}, {49, "http://a/"}, {50, "http://b/"}, {79, "http://b/"}, {80, "http://c/"},
                 {99, "http://c/"}, {149, "http://a/"}};
    for (const auto& pick : picks) {
        SetRandoms({pick.random});
        EXPECT_EQ(info.ChooseServer({}), pick.location) << pick.random;
    }
    SetRandoms({85});
    EXPECT_EQ(info.GetRemoteUrl(Id("f")), "http://c/dir/f.bin");
    // Picks so far: a for 0, 49 and 149, b for 50 and 79, c for 80, 99 and the URL just built from
    // draw 85. The server off was not picked and is left out.
    EXPECT_EQ(info.GetStatusText(1234), "b,1234,a,3,1,b,2,1,c,3,1");
    SetRandoms({0});
    // A list narrows the choice to its names: off has no weight and nobody is not a server, which
    // leaves b.
    EXPECT_EQ(info.ChooseServer({"off", "b", "nobody"}), "http://b/");
    EXPECT_EQ(info.ChooseServer({"off"}), "");
}

TEST_F(ManifestQueries, EveryEligibleServerCanBeChosenHoweverManyThereAre) {
    std::string text;
    for (int i = 0; i < 9; ++i) text += "server=s" + std::to_string(i) + "\nlocation=http://s" + std::to_string(i) + "/\n";
    Load(text);
    for (int i = 0; i < 9; ++i) {
        // Nine servers add up to 900 and each draw falls in the middle of a band: i = 8 gives 850,
        // inside 800 to 899.
        SetRandoms({i * 100 + 50});  // default usage 100 each
        EXPECT_EQ(info.ChooseServer({}), "http://s" + std::to_string(i) + "/");
    }
}

TEST_F(ManifestQueries, WithoutAnyServerNowTheRemoteUrlIsThePathAlone) {
    Load("server=s\nlocation=http://s/\ntimeslotid=never\ntimeslot=never\nstarttime=3:00\nendtime=3:00\nusage=0\n"
         "serverpath=p\npath=dir/\nfile=f\nsize=1\nname=f.bin\npath=p\n");
    EXPECT_EQ(info.GetRemoteUrl(Id("f")), "dir/f.bin");
    EXPECT_EQ(info.GetRemoteUrl(Id("missing")), "");
}

TEST_F(ManifestQueries, RetryCountsAndDeactivationFollowTheServerWhoseLocationPrefixesTheUrl) {
    Load("server=keep\nlocation=http://keep/\nmaxretry=3\ncandeactivate=0\n"
         "server=drop\nlocation=http://drop/\ncandeactivate=1\n"
         "file=f\nsize=1\n");
    EXPECT_EQ(info.GetMaxRetry("HTTP://KEEP/x/f", Id("f")), 3);
    // drop sets no maxretry and gets 5; 10 is the answer when no location matches the URL or the
    // file is not listed, even under keep's address.
    EXPECT_EQ(info.GetMaxRetry("http://drop/x/f", Id("f")), 5);
    EXPECT_EQ(info.GetMaxRetry("http://other/f", Id("f")), 10);
    EXPECT_EQ(info.GetMaxRetry("http://keep/f", Id("not-listed")), 10);

    info.DeactivateServer("http://keep/x/f", Id("f"));
    info.DeactivateServer("http://drop/x/f", Id("f"));
    SetRandoms({150});  // would pick the second of two
    EXPECT_EQ(info.ChooseServer({}), "http://keep/");
    EXPECT_FALSE(info.ServerItems().at("drop").active);
    EXPECT_TRUE(info.ServerItems().at("keep").active);
}

TEST_F(ManifestQueries, DirectoryListsIgnoreCaseAndSeparatorKind) {
    Load("file=top.bin\nsize=1\nfile=Sub/a.bin\nsize=2\nfile=sub/b.bin\nsize=3\nfile=sub/deep/c.bin\nsize=4\n"
         "file=sub/empty\nsize=0\n");
    for (const std::string& spelling : {dir.At("sub"), dir.At("SUB") + "\\", dir.path() + "\\sub"}) {
        auto files = info.ListDirectoryFiles(spelling.c_str());
        std::sort(files.begin(), files.end());
        // Sub/a.bin and sub/b.bin meet in one list; the entry of size 0 appears neither here nor
        // among the subdirectories.
        EXPECT_EQ(files, (std::vector<std::string>{"a.bin", "b.bin"})) << spelling;
        EXPECT_EQ(info.ListSubdirectories(spelling.c_str()), std::vector<std::string>{"deep/"}) << spelling;
    }
    // Subdirectories of deeper levels are listed too, relative to the folder asked about, hence
    // sub/deep/.
    auto top = info.ListSubdirectories(dir.path().c_str());
    std::sort(top.begin(), top.end());
    // Each spelling once, as the manifest names it.
    EXPECT_EQ(top, (std::vector<std::string>{"Sub/", "sub/", "sub/deep/"}));
}

TEST_F(ManifestQueries, RecordsPathsDigestsAndServerFilter) {
    Load("serverpath=p\npath=remote/\n"
         "file=a\nsize=1\nname=a.r\npath=p\nflags=4\nvalidserver=s1\n"
         "file=b\nsize=2\nvalidserver=s2\n"
         "file=dir\nsize=0\n");
    const auto records = info.GetFileRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].localPath, dir.At("a"));
    EXPECT_EQ(records[0].remotePath, "remote/a.r");
    EXPECT_EQ(records[0].flags, 4);
    EXPECT_EQ(info.GetFilePaths().size(), 2u);
    const std::string digests = info.GetDigestText();
    EXPECT_EQ(digests.size(), 32u);
    EXPECT_EQ(info.FindFileByName("A")->size, 1);

    info.ApplyServerFilter({"s1"});
    EXPECT_NE(info.GetFileEntry(Id("a")), nullptr);
    EXPECT_EQ(info.GetFileEntry(Id("b")), nullptr);
    EXPECT_NE(info.GetInvalidFileEntry(Id("b")), nullptr);
    EXPECT_NE(info.GetFileEntry(Id("dir")), nullptr);  // no validserver: valid

    int calls = 0;
    EXPECT_TRUE(info.ForEachFile([](const Valdrex::Streaming::FileRecord&, void* n) {
        ++*static_cast<int*>(n);
        return true;
    }, &calls));
    // b was filtered out and dir has size 0, which leaves a.
    EXPECT_EQ(calls, 1);
}

}  // namespace
