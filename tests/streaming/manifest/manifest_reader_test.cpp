/*
 * Checks how manifest text turns into items: the line rules, reference resolving, refused names,
 * nested includes, digest checks, the cache file and downloads with retries. Tests either parse a
 * string held in memory or load from a path or URL, then look files up by the id of their path
 * under the temporary directory. Downloads run against a local content server whose request count
 * shows how often a manifest was asked for. Failures are read from an error chain that outlives a
 * single load, so tests that loop over several cases clear it before each one.
 */
#include "streaming/manifest/manifest_info.h"

#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "streaming/layer/path_id.h"
#include "tests/streaming/streaming_seam.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/content_package.h"
#include "tools/standins/content_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <mutex>

namespace {

using Valdrex::Streaming::GetPathId;
using Valdrex::Streaming::ManifestInfo;
namespace M = Valdrex::Streaming::Manifests;
namespace S = Valdrex::Streaming;

// The members are public because the check lambdas reach them through a ManifestReader reference:
// a test class derived from this one may not use protected members of its base through such a
// reference.
class ManifestReader : public StreamingTest::SeamTest {
public:
    // Reads the text only; references stay as names until a test calls ResolveReferences.
    bool Parse(ManifestInfo& info, const std::string& text) {
        return info.ReadDirectFileFromBuffer(text.data(), text.size());
    }
    // The id is made from the full path, so info must have this directory as its base. A name that
    // is not in the manifest gives null.
    const M::FileItem* File(ManifestInfo& info, const std::string& name) {
        return info.GetFileEntry(GetPathId(dir.At(name).c_str()));
    }
    Testing::TempDir dir;
};

// A manifest whose base directory is the test's folder.
std::unique_ptr<ManifestInfo> InDir(const Testing::TempDir& dir) {
    auto info = std::make_unique<ManifestInfo>();
    info->SetBaseDirectory(dir.path());
    return info;
}

TEST_F(ManifestReader, LineRules) {
    // The text is a std::string so that it can hold a zero byte: the literal with garbage in it
    // has 24 characters, and the length of 25 takes in its closing zero as well. Parsing still
    // stops at the first zero, after size=5.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* message;  // expected in the error chain; "" for none
        std::function<void(ManifestInfo&, ManifestReader&)> check;
    } cases[] = {
        {"empty text", "", true, "", nullptr},
        {"blank lines only", "\r\n \t\r\n\n", true, "", nullptr},
        {"version 1 anywhere", "file=a\r\nversion=1\r\n", false, "", nullptr},
        {"version 0 and 2", "version=0\r\nversion=2\r\n", true, "",
         [](ManifestInfo& i, ManifestReader&) { EXPECT_EQ(i.Version(), 2); }},
        {"text without equals", "version=2\r\nnonsense\r\n", false, "GetItemTag failed", nullptr},
        {"value after the last equals", "parameter=p\r\nvalue=x=y\r\n", true, "",
         [](ManifestInfo& i, ManifestReader&) { EXPECT_EQ(i.GetParameter("p"), "y"); }},
        {"blanks around key and value", "file=f\r\n\t  SIZE  =  12 \t\r\n", true, "",
         [](ManifestInfo& i, ManifestReader& t) { EXPECT_EQ(t.File(i, "f")->size, 12); }},
        {"an unknown key drops the rest of its item", "file=f\nbogus=1\nsize=5\nfile=g\nsize=7\n", true,
         "Tag Parsing failed",
         [](ManifestInfo& i, ManifestReader& t) {
             // f was entered before its unknown key, so it exists, but size=5 came after that key
             // and is skipped. Reading picks up again at the next item, and the parse as a whole
             // succeeds.
             EXPECT_EQ(t.File(i, "f")->size, 0);
             EXPECT_EQ(t.File(i, "g")->size, 7);
         }},
        {"a second item of a name starts afresh", "file=f\nsize=5\nflags=3\nfile=f\nsize=9\n", true, "",
         [](ManifestInfo& i, ManifestReader& t) {
             // Nothing of the first f is left: flags falls back to 0 though the second f does not
             // mention it.
             EXPECT_EQ(t.File(i, "f")->size, 9);
             EXPECT_EQ(t.File(i, "f")->flags, 0);
         }},
        {"a zero byte ends the text", std::string("file=f\nsize=5\0garbage\nno", 25), true, "",
         [](ManifestInfo& i, ManifestReader& t) { EXPECT_EQ(t.File(i, "f")->size, 5); }},
        {"a global key inside an item keeps the item", "file=f\nversion=3\nsize=4\n", true, "",
         [](ManifestInfo& i, ManifestReader& t) {
             EXPECT_EQ(i.Version(), 3);
             EXPECT_EQ(t.File(i, "f")->size, 4);
         }},
        {"numbers saturate", "file=f\nsize=99999999999999999999999\nfileversion=-99999999999\n", true, "",
         [](ManifestInfo& i, ManifestReader& t) {
             // Too many digits give the nearest limit of the field's type, 64 bits for size and 32
             // for fileversion.
             EXPECT_EQ(t.File(i, "f")->size, INT64_MAX);
             EXPECT_EQ(t.File(i, "f")->fileversion, INT32_MIN);
         }},
    };
    for (auto& c : cases) {
        Valdrex::ErrorState::SetChain(nullptr);
        auto info = InDir(dir);
        EXPECT_EQ(Parse(*info, c.text), c.ok) << c.name;
        // A digest is kept for each text read, even an empty one or one that fails to parse.
        EXPECT_EQ(info->Digests().size(), 1u) << c.name;
        if (*c.message) {
            EXPECT_NE(Errors().find(c.message), std::string::npos) << c.name << ": " << Errors();
        } else if (!c.ok) {
            // A refusal with no message expected, as for version 1, must leave the chain empty. A
            // successful parse with no message expected is not checked for one.
            EXPECT_EQ(Errors(), "") << c.name;
        }
        if (c.check) c.check(*info, *this);
    }
}

TEST_F(ManifestReader, EveryItemKindTakesItsKeys) {
    auto info = InDir(dir);
    ASSERT_TRUE(Parse(*info,
                      "version=2\r\n"
                      "transport=t\r\n\tmd5size=4\r\n\tsplitsize=8\r\n"
                      "server=s\r\n\tlocation=http://cdn/\r\n\ttimeslotid=night\r\n\tmaxretry=3\r\n"
                      "\tcandeactivate=1\r\n"
                      "serverpath=sp\r\n\tpath=remote/dir/\r\n"
                      "timeslot=night\r\n\tstarttime=22:00\r\n\tendtime=2\r\n\tusage=0\r\n"
                      "parameter=p\r\n\tvalue=V\r\n"
                      "file=sub/a.bin\r\n\tname=a-remote.bin\r\n\tsize=100\r\n\tfileversion=7\r\n\tflags=2\r\n"
                      "\tpath=sp\r\n\ttransportitem=t\r\n\tvalidserver=s\r\n\tpriority=1\r\n\ttag=x\r\n\ttag=y\r\n"));
    // Until here the file holds only the names sp and t; resolving puts the path of sp in place of
    // its name and sets the transport pointer.
    ASSERT_TRUE(info->ResolveReferences());
    const M::FileItem* file = File(*info, "sub/a.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->displayName, "a-remote.bin");
    EXPECT_EQ(file->path, "remote/dir/");
    EXPECT_EQ(file->localPath, dir.At("sub/a.bin"));
    EXPECT_EQ(file->fileversion, 7);
    EXPECT_EQ(file->flags, 2);
    EXPECT_EQ(file->priority, 1);
    EXPECT_EQ(file->tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(file->validservers, (std::vector<std::string>{"s"}));
    ASSERT_NE(file->transport, nullptr);
    EXPECT_EQ(file->transport->md5size, 4);
    EXPECT_EQ(file->transport->splitsize, 8);
    const M::ServerItem& server = info->ServerItems().at("s");
    EXPECT_EQ(server.location, "http://cdn/");
    EXPECT_EQ(server.maxretry, 3);
    EXPECT_EQ(server.candeactivate, 1);
    EXPECT_EQ(info->GetParameter("p"), "V");
    // Same file, other spelling.
    EXPECT_EQ(info->GetFileEntry(GetPathId((dir.path() + "/SUB\\A.BIN").c_str())), file);
}

TEST_F(ManifestReader, UnresolvedReferencesFailButAreAllTried) {
    auto info = InDir(dir);
    ASSERT_TRUE(Parse(*info, "version=2\nfile=a\nsize=1\npath=nowhere\nfile=b\nsize=1\ntransportitem=none\n"
                             "server=s\ntimeslotid=missing\nfile=dir\nsize=0\npath=nowhere\n"));
    // Each of the three missing names must appear in the chain, so resolving has to go on after
    // the first failure.
    EXPECT_FALSE(info->ResolveReferences());
    EXPECT_NE(Errors().find("Missing server path - nowhere"), std::string::npos);
    EXPECT_NE(Errors().find("Missing transport - none"), std::string::npos);
    EXPECT_NE(Errors().find("Missing time slot - missing"), std::string::npos);
    auto old = InDir(dir);
    ASSERT_TRUE(Parse(*old, "file=b\nsize=1\ntransportitem=none\n"));  // version 0: no transport, fine
    EXPECT_TRUE(old->ResolveReferences());
    EXPECT_EQ(File(*old, "b")->transport, nullptr);
}

TEST_F(ManifestReader, FileNamesThatLeaveTheBaseDirectoryAreRefused) {
    // The rule looks at the parts of a name, not at where it ends up: a//b and a\..\b would stay
    // inside the base directory and are refused too. The backslash counts as a separator, as in
    // \abs.
    const char* names[] = {"../x", "/etc/passwd", "a/../../b", "a//b", "a\\..\\b", ".", "dir/", "\\abs"};
    for (const char* name : names) {
        Valdrex::ErrorState::SetChain(nullptr);
        auto info = InDir(dir);
        // A refused name does not fail the parse: its size line is dropped with it and the item ok
        // is still read.
        EXPECT_TRUE(Parse(*info, std::string("file=") + name + "\nsize=3\nfile=ok\nsize=1\n")) << name;
        EXPECT_EQ(info->Files().size(), 1u) << name;
        EXPECT_NE(Errors().find(std::string("Refused file name - ") + name), std::string::npos) << name;
    }
}

TEST_F(ManifestReader, LocalIncludesNestBoundedAndNeverInACircle) {
    dir.Write("inc/b.mf", "file=fromb\nsize=2\n");
    dir.Write("inc/a.mf", "file=froma\nsize=1\nmanifest=" + dir.At("inc/b.mf") + "\nfile=after\nsize=3\n");
    dir.Write("inc/self.mf", "manifest=" + dir.At("inc/self.mf") + "\n");
    dir.Write("inc/c1.mf", "manifest=" + dir.At("inc/c2.mf") + "\n");
    dir.Write("inc/c2.mf", "manifest=" + dir.At("inc/c1.mf") + "\n");
    // deep0 to deep20 form a chain of 21 manifests without a circle, so only the depth limit can
    // stop deep0. From shallow.mf, six includes reach deep20 by way of deep15, which is allowed.
    for (int i = 0; i < 20; ++i)
        dir.Write("inc/deep" + std::to_string(i) + ".mf",
                  "manifest=" + dir.At("inc/deep" + std::to_string(i + 1) + ".mf") + "\n");
    dir.Write("inc/deep20.mf", "file=bottom\nsize=1\n");
    dir.Write("inc/shallow.mf", "manifest=" + dir.At("inc/deep15.mf") + "\n");  // 6 levels

    struct Case {
        const char* top;
        bool ok;
        const char* message;
    } cases[] = {
        {"inc/a.mf", true, ""},
        {"inc/self.mf", false, "Manifest includes itself"},
        {"inc/c1.mf", false, "Manifest includes itself"},
        {"inc/deep0.mf", false, "Manifests nested too deeply"},
        {"inc/shallow.mf", true, ""},
    };
    for (const Case& c : cases) {
        Valdrex::ErrorState::SetChain(nullptr);
        ManifestInfo info;
        EXPECT_EQ(info.Load(dir.At(c.top).c_str(), dir.path().c_str(), false), c.ok) << c.top;
        if (*c.message) {
            EXPECT_NE(Errors().find(c.message), std::string::npos) << c.top << ": " << Errors();
            EXPECT_NE(Errors().find("manifest tag failed"), std::string::npos) << c.top;
        }
    }
    ManifestInfo info;
    ASSERT_TRUE(info.Load(dir.At("inc/a.mf").c_str(), dir.path().c_str(), false));
    EXPECT_NE(File(info, "froma"), nullptr);
    EXPECT_NE(File(info, "fromb"), nullptr);
    EXPECT_NE(File(info, "after"), nullptr);
    // One digest for a.mf and one for b.mf: included manifests count too.
    EXPECT_EQ(info.Digests().size(), 2u);
}

// An include that names the server being read replaces it; the keys after
// the include go on with the server of that name.
TEST_F(ManifestReader, AnIncludeThatReplacesTheItemBeingReadLeavesItWhole) {
    dir.Write("inc/srv.mf", "server=s\nlocation=http://b.example/\n");
    dir.Write("inc/top.mf", "server=s\nlocation=http://a.example/\nmanifest=" + dir.At("inc/srv.mf") +
                                "\nmaxretry=7\n");
    ManifestInfo info;
    ASSERT_TRUE(info.Load(dir.At("inc/top.mf").c_str(), dir.path().c_str(), false)) << Errors();
    ASSERT_EQ(info.ServerItems().count("s"), 1u);
    // The include put a new server s in place of the one being read, so the first location is
    // gone. Seeing 7 in the entry below shows that maxretry went to the replacement; a reader that
    // held on to the old item across the include would lose it.
    EXPECT_EQ(info.ServerItems().at("s").location, "http://b.example/");
    EXPECT_EQ(info.ServerItems().at("s").maxretry, 7);
}

TEST_F(ManifestReader, AManifestFileTooLargeOrEmptyIsNotRead) {
    const std::string big = dir.Write("big.mf", "");
    ASSERT_EQ(truncate(big.c_str(), ManifestInfo::kMaxManifestBytes + 1), 0);  // sparse
    dir.Write("empty.mf", "");
    for (const char* name : {"big.mf", "empty.mf", "missing.mf"}) {
        Valdrex::ErrorState::SetChain(nullptr);
        ManifestInfo info;
        // An empty file fails to load, while empty text handed to the parser directly is accepted.
        EXPECT_FALSE(info.Load(dir.At(name).c_str(), dir.path().c_str(), false)) << name;
        EXPECT_NE(Errors().find("Manifests::ReadDirectFile - LoadFile failed"), std::string::npos) << name;
    }
}

TEST_F(ManifestReader, ValidateMD5ComparesTheDigitsAfterTheLastDash) {
    const std::string body = "version=2\r\n";
    const auto digest = Valdrex::Hash::MD5Digest(body.data(), body.size());
    char upper[33];
    Valdrex::Hex::FromDigest(digest.data(), upper, sizeof upper);
    std::string lower = upper;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string wrong = upper;
    // Changes one digit whatever it was: A becomes B, anything else becomes A. The name keeps 32
    // valid digits, so the case fails on the comparison and not for lack of a digest.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    struct Case {
        std::string name;
        bool ok;
        bool warning;
    } cases[] = {
        {std::string("dir/mf-") + upper, true, false},
        {"dir/mf-" + lower + ".txt", true, false},
        {"dir/my-mf-" + wrong, false, false},
        {"dir-" + std::string(upper) + "/mf", true, true},  // the dash of a directory does not count
        {"mf-0123", true, true},
        {"nodash", true, true},
    };
    for (const Case& c : cases) {
        Valdrex::ErrorState::SetChain(nullptr);
        // A name without a full digest after its last dash is accepted with a warning; only a
        // digest that is there and differs is refused. Letter case and a file extension do not
        // matter.
        EXPECT_EQ(S::ValidateMD5(c.name, body.data(), body.size()), c.ok) << c.name;
        EXPECT_EQ(Errors().find("Warning, failed to find MD5 from") != std::string::npos, c.warning) << c.name;
    }
}

TEST_F(ManifestReader, TheCacheFileHoldsResolvableItemsUncutAndIsUsedWhenTheManifestFails) {
    std::string tags;
    // About 2500 bytes of tags for one file, so that a cache writer with a fixed line or buffer
    // length would show up as missing tags.
    for (int i = 0; i < 100; ++i) tags += "tag=a-long-tag-number-" + std::to_string(i) + "\n";
    dir.Write("m.mf", "version=2\ntransport=t\nmd5size=16\nsplitsize=64\nserver=s\nlocation=http://cdn.invalid/\n"
                      "serverpath=sp\npath=remote/\nparameter=p\nvalue=1\n"
                      "file=a\nsize=10\nfileversion=3\npath=sp\ntransportitem=t\npriority=2\n" +
                          tags + "file=d\nsize=0\n");
    const std::string cache = dir.At("cache.mf");
    ASSERT_TRUE(S::LoadManifest(dir.At("m.mf").c_str(), dir.path().c_str(), cache.c_str()));
    EXPECT_FALSE(S::GetManifestInfo()->Offline());
    const std::string written = Testing::TempDir::Read(cache);
    EXPECT_EQ(written.rfind("version=2\r\ntransport=t\r\n\tmd5size=16\r\n\tsplitsize=64\r\nserver=s\r\n", 0), 0u);
    EXPECT_NE(written.find("\ttag=a-long-tag-number-99\r\n"), std::string::npos);
    // The reference name goes into the cache, not the resolved remote/, so that it can be resolved
    // again when the cache is read.
    EXPECT_NE(written.find("\tpath=sp\r\n"), std::string::npos);
    EXPECT_EQ(written.find("file=d"), std::string::npos);
    EXPECT_EQ(written.find("parameter"), std::string::npos);
    // Drops the loaded items, so what is found below can only come from the cache.
    S::FreeManifestInfo();

    // A line without an equals sign fails the parse, which sends the next load to the cache file.
    dir.Write("m.mf", "nonsense\n");
    ASSERT_TRUE(S::LoadManifest(dir.At("m.mf").c_str(), dir.path().c_str(), cache.c_str()));
    ManifestInfo* info = S::GetManifestInfo();
    EXPECT_TRUE(info->Offline());
    const M::FileItem* a = File(*info, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->path, "remote/");
    EXPECT_EQ(a->tags.size(), 100u);
    ASSERT_NE(a->transport, nullptr);
    EXPECT_EQ(a->transport->splitsize, 64);
    EXPECT_EQ(info->GetParameter("p"), "");  // not kept in the cache
}

TEST_F(ManifestReader, DownloadsAManifestCheckedByTheDigestInItsName) {
    Testing::TempDir content;
    Standins::ContentServer server(content.path());
    dir.Write("files/a.bin", "abc");
    const std::string name = Standins::WritePackage(dir.At("files"), content.path(), {server.BaseUrl()});
    // Fetched before the load: the shared object is already there and the load fills it.
    ManifestInfo* info = S::GetManifestInfo();
    ASSERT_TRUE(S::LoadManifest((server.BaseUrl() + name).c_str(), dir.path().c_str(), nullptr)) << Errors();
    EXPECT_EQ(info->Version(), 2);
    const M::FileItem* a = File(*info, "a.bin");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 3);
    EXPECT_EQ(a->path, "data/");
    EXPECT_EQ(server.RequestCount("/" + name), 1u);
}

TEST_F(ManifestReader, AFailedManifestDownloadIsTriedTenTimesWithGrowingPauses) {
    Testing::TempDir content;
    Standins::ContentServer server(content.path());
    const std::string name = Standins::WriteManifestFile(content.path(), "m", "version=2\n");
    content.Write(name, "version=2\nfile=tampered\nsize=1\n");  // no longer matches its name
    ManifestInfo info;
    EXPECT_FALSE(info.Load((server.BaseUrl() + name).c_str(), dir.path().c_str(), false));
    EXPECT_EQ(server.RequestCount("/" + name), 10u);
    // Ten tries have nine pauses between them, each twice the one before: 100 doubled eight times
    // is 25600. There is no pause after the last try.
    EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600}));
    EXPECT_NE(Errors().find("ReadIndirectFile - MD5 validation failed for " + name), std::string::npos);
    EXPECT_TRUE(info.Files().empty());
}

// The two stalls time out at a thousandth (60 and 120 ms); the pause before
// the third try puts the time-outs back at their length, so the try that
// must succeed has its 240 s however busy the machine is.
void SleepThenRealTimeoutsAfterTwoPauses(uint32_t ms) {
    // Recorded first, so the pause under way is already counted in the size tested below. The lock
    // is taken afterwards and guards the read of the shared list.
    StreamingTest::RecordSleep(ms);
    std::lock_guard<std::mutex> hold(StreamingTest::State().mutex);
    if (StreamingTest::State().sleeps.size() != 2) return;
    // A new seam has the default time-out scale again. Setting it replaces the whole seam, so this
    // function must be put in once more for later pauses to be recorded.
    Valdrex::RunControl::Seam seam;
    seam.sleepMs = &SleepThenRealTimeoutsAfterTwoPauses;
    Valdrex::RunControl::SetSeamForTesting(seam);
}

TEST_F(ManifestReader, AManifestDownloadThatTimesOutDoublesTheTimeOutForTheNextTry) {
    Valdrex::RunControl::Seam seam;
    seam.sleepMs = &SleepThenRealTimeoutsAfterTwoPauses;
    seam.timeoutScale = 0.001;  // 60 s of time-out: 60 ms
    Valdrex::RunControl::SetSeamForTesting(seam);
    Testing::TempDir content;
    Standins::ContentServer server(content.path());
    const std::string name = Standins::WriteManifestFile(content.path(), "m", "file=f\nsize=1\n");
    server.ScriptFaults("/" + name, {Standins::ContentFault::Stall, Standins::ContentFault::Stall});
    ManifestInfo info;
    ASSERT_TRUE(info.Load((server.BaseUrl() + name).c_str(), dir.path().c_str(), false)) << Errors();
    // The time-out starts at 60 s and doubles after each stall: 60, 120, 240. The value kept here
    // is unscaled.
    EXPECT_EQ(info.DownloadCallback().timeoutMs, 240000u);
    EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{100, 200}));
    // The messages of the failed tries stay in the chain though the load succeeded.
    EXPECT_NE(Errors().find("HTTP Download failed for " + name + ". Error Code: 2"), std::string::npos) << Errors();
}

TEST_F(ManifestReader, ADownloadedManifestIncludesUrlsButNoLocalFile) {
    Testing::TempDir content;
    Standins::ContentServer server(content.path());
    dir.Write("local.mf", "file=local\nsize=1\n");
    const std::string inner = Standins::WriteManifestFile(content.path(), "inner", "file=remote\nsize=2\n");
    const std::string good =
        Standins::WriteManifestFile(content.path(), "outer", "manifest=" + server.BaseUrl() + inner + "\n");
    // Same include key, but the value is a path on disk. The file exists and holds a plain item,
    // so the refusal comes from where the outer manifest was read.
    const std::string bad =
        Standins::WriteManifestFile(content.path(), "evil", "manifest=" + dir.At("local.mf") + "\n");
    {
        ManifestInfo info;
        EXPECT_TRUE(info.Load((server.BaseUrl() + good).c_str(), dir.path().c_str(), false)) << Errors();
        EXPECT_NE(File(info, "remote"), nullptr);
    }
    Valdrex::ErrorState::SetChain(nullptr);
    ManifestInfo info;
    EXPECT_FALSE(info.Load((server.BaseUrl() + bad).c_str(), dir.path().c_str(), false));
    EXPECT_EQ(File(info, "local"), nullptr);
    EXPECT_NE(Errors().find("A downloaded manifest names a local file"), std::string::npos) << Errors();
}

// A manifest from the network names network servers only: a local
// ("file://") server there would have local files copied into the package.
// One read from disk may still name one.
TEST_F(ManifestReader, ADownloadedManifestNamesNetworkServersOnly) {
    Testing::TempDir content;
    Standins::ContentServer server(content.path());
    dir.Write("secret", "local bytes");
    const std::string servers = "server=local\nlocation=file://" + dir.path() + "/\nserver=web\nlocation=" +
                                server.BaseUrl() + "\nfile=secret\nsize=11\nvalidservers=local\n";
    const std::string inner = Standins::WriteManifestFile(content.path(), "inner", servers);
    const std::string outer =
        Standins::WriteManifestFile(content.path(), "outer", "manifest=" + server.BaseUrl() + inner + "\n");
    dir.Write("top.mf", servers);
    for (const std::string& top : {server.BaseUrl() + inner, server.BaseUrl() + outer, dir.At("top.mf")}) {
        SCOPED_TRACE(top);
        const bool downloaded = top.rfind("http://", 0) == 0;
        Valdrex::ErrorState::SetChain(nullptr);
        ManifestInfo info;
        info.Load(top.c_str(), dir.path().c_str(), false);
        // A refused server keeps its entry, but with an empty location and switched off.
        ASSERT_EQ(info.ServerItems().count("local"), 1u);
        ASSERT_EQ(info.ServerItems().count("web"), 1u);
        EXPECT_EQ(info.ServerItems().at("web").location, server.BaseUrl());
        const M::ServerItem& local = info.ServerItems().at("local");
        EXPECT_EQ(local.location.empty(), downloaded);
        EXPECT_EQ(local.active.load(), !downloaded);
        const std::string url = info.GetRemoteUrl(GetPathId(dir.At("secret").c_str()));
        EXPECT_EQ(url.rfind("file://", 0) == 0, !downloaded) << url;
        EXPECT_EQ(Errors().find("names a server off the network - file://") != std::string::npos, downloaded)
            << Errors();
    }
}

TEST_F(ManifestReader, ACancelledManifestDownloadIsNotStarted) {
    Testing::TempDir content;
    Standins::ContentServer server(content.path());
    const std::string name = Standins::WriteManifestFile(content.path(), "m", "file=f\nsize=1\n");
    ManifestInfo info;
    // The cancel comes before Load and still holds when it runs: the load fails without one
    // request.
    info.CancelManifestDownload();
    EXPECT_FALSE(info.Load((server.BaseUrl() + name).c_str(), dir.path().c_str(), false));
    EXPECT_EQ(server.RequestCount("/" + name), 0u);
}

TEST_F(ManifestReader, ManifestPartialDownloadsOverTheServersReadSoFar) {
    Testing::TempDir content;
    Standins::ContentServer server(content.path());
    const std::string part = Standins::WriteManifestFile(content.path(), "part", "file=p\nsize=4\n");
    // The partial manifest is given by name alone and is joined to the location of a server
    // already read, so the server item has to stand before this key.
    dir.Write("top.mf", "server=s\nlocation=" + server.BaseUrl() + "\nmanifest_partial=" + part + "\n");
    ManifestInfo info;
    ASSERT_TRUE(info.Load(dir.At("top.mf").c_str(), dir.path().c_str(), false)) << Errors();
    EXPECT_EQ(File(info, "p")->size, 4);
}

}  // namespace
