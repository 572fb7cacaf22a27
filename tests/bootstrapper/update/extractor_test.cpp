/*
 * Runs the extractor against real folders: a typical test writes a small package, opens it as an
 * archive, calls ExtractAll on a target folder, then compares the files, the analytics records and
 * the thrown code with what is expected. The fixture owns the one archive handle, so a test that
 * opens a second package must first close the old one and set the handle to zero. Waits are
 * recorded instead of slept, which lets the retry tests check their timing. Staging names end in
 * .temp and set-aside names in .trash, so the listing of the target's top level shows whether a
 * run cleaned up after itself.
 */
#include "bootstrapper/update/extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "archive/handle/archive_manager.h"
#include "archive/open/archive_open.h"
#include "archive/api/file_accessors.h"
#include "archive/api/file_read.h"
#include "archive/enum/enumerator.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "core/util/run_control.h"
#include "tests/bootstrapper/support/log_capture.h"
#include "tests/bootstrapper/support/scripted_workers.h"
#include "tests/bootstrapper/support/signed_package.h"
#include "tests/support/own_mount_namespace.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Bootstrapper::BootstrapperException;
using Bootstrapper::Extractor;

// The list is static and outlives each fixture, so it must be cleared before a test counts waits.
// Being static, it can also be reached by the sleep hook, which captures nothing.
std::vector<uint32_t>& Sleeps() {
    static std::vector<uint32_t> sleeps;
    return sleeps;
}

class ExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sleeps().clear();
        Valdrex::RunControl::Seam seam;
        // Records the length of the wait and returns at once, so a test with several retries takes
        // no real time.
        seam.sleepMs = [](uint32_t ms) { Sleeps().push_back(ms); };
        Valdrex::RunControl::SetSeamForTesting(seam);
        // The target is a folder inside the temporary one, so a name that climbs one level out of
        // it would land in a place the tests can inspect.
        target_ = dir_.MakeDirectory("target");
    }
    void TearDown() override {
        // Zero means that no archive is open. A test that closes the handle itself has to reset
        // it, or it would be closed again here.
        if (archive_ != 0) VFileCloseArchive(archive_);
        Valdrex::RunControl::ResetSeamForTesting();
    }
    // Writes over the same package path and stores the new handle in archive_, so a handle still
    // open from an earlier call would be lost. The open is checked with EXPECT because a fatal
    // ASSERT cannot be used in a function that returns a value.
    HVARCHIVE Open(const UpdateTest::PackageFiles& files) {
        const std::string path = dir_.At("package.vlq");
        UpdateTest::WritePackage(path, files, false);
        EXPECT_TRUE(VFileOpenArchive(path.c_str(), 0, 0, &archive_)) << path;
        return archive_;
    }
    // Directory iteration has no defined order, so the names are sorted to allow comparison with a
    // fixed list. Only the top level is read, which is where staging and trash names appear.
    std::vector<std::string> TopLevel() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(target_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    Testing::TempDir dir_;
    std::string target_;
    HVARCHIVE archive_ = 0;
    BootstrapperTesting::ScriptedController controller_;
    BootstrapperTesting::RecordingAnalytics analytics_;
};

// Three files under two top-level names: a run over this tree counts 3 extracted files but adds
// only Agent.app and readme.txt to the target's listing.
const UpdateTest::PackageFiles kAgentTree = {
    {"Agent.app\\Contents\\Info.plist", "<plist>new</plist>"},
    {"Agent.app\\Contents\\MacOS\\Agent", "#!/bin/sh\necho new\n"},
    {"readme.txt", "new readme"},
};

namespace second_user {

// The other side of the race: the second user swaps its agent folder in
// the tree with its link to a folder of root's, as fast as it can, while a
// run with root's rights extracts into the agent folder.
struct AgentSwapper {
    std::string tree;
    bool operator()() const {
        // The tree is held by descriptor, so the swaps below name their two entries relative to it
        // and do not resolve the whole path each time.
        const int dirfd = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0) return false;
        // The exchange is atomic: the name Agent is at each moment either the folder or the link,
        // and never absent. The loop has no exit, so this side returns only when the open above
        // fails.
        for (;;) ::renameat2(dirfd, "Agent", dirfd, "AgentLink", RENAME_EXCHANGE);
    }
};

}  // namespace second_user

// The granted user leaves a link where the agent folder goes, to a folder
// of root's. A run with root's rights (elevated for that user) extracts
// nothing there: while the link stands, the extraction fails on its target
// (50); while the user keeps swapping it with the real folder, every
// extraction lands in the tree's own folder. Root's folder stays empty.
TEST_F(ExtractorTest, ARunWithRootsRightsExtractsNothingThroughAUsersLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make the link as another user";
    // The second user needs to pass through the temporary folder to reach its own tree below it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string roots = dir_.MakeDirectory("Roots");
    // Only root can write here, so a file found in this folder can only have come from a run with
    // root's rights.
    ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
    const std::string tree = dir_.MakeDirectory("Halcyra");
    // Owning the tree is what lets the second user create, rename and swap entries in it.
    ASSERT_EQ(::chown(tree.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    const std::string agent = tree + "/Agent";
    ASSERT_EQ(Testing::RunAsSecondUser([&] { return ::symlink(roots.c_str(), agent.c_str()) == 0; }),
              Testing::ChildResult::Passed);
    Open(kAgentTree);
    // Stays in force to the end of the test, so both the standing link and the swapping rounds are
    // run on behalf of the second user.
    Testing::ActingForUser elevated(Testing::kNobodyUid);
    {
        Extractor extractor(archive_, agent, &controller_, &analytics_);
        try {
            extractor.ExtractAll("");
            ADD_FAILURE() << "extracted through the link";
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.code, 50);
        }
        // Nor is the package downloaded there: its folder is reached the same way.
        EXPECT_THROW(Extractor::CreateParentDirectory(agent + "/SetupOSX.vlq", nullptr), BootstrapperException);
        EXPECT_TRUE(fs::is_empty(roots));
    }

    const std::string link = tree + "/AgentLink";
    // Sets up the two names that the swapper exchanges: the link moves to AgentLink and the user
    // makes a real Agent folder. With either name absent, each exchange would fail and there would
    // be no race.
    ASSERT_EQ(::rename(agent.c_str(), link.c_str()), 0);
    ASSERT_EQ(Testing::RunAsSecondUser([&] { return ::mkdir(agent.c_str(), 0755) == 0; }),
              Testing::ChildResult::Passed);
    Testing::SecondUserProcess swapper(second_user::AgentSwapper{tree});
    ASSERT_TRUE(swapper.Started());
    int extracted = 0;
    // A round has two accepted outcomes, a finished extraction or error 50, depending on what the
    // name Agent was when the extractor reached it.
    for (int round = 0; round < 200; ++round) {
        Extractor extractor(archive_, agent, &controller_, &analytics_);
        try {
            extractor.ExtractAll("");
            ++extracted;
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.code, 50) << "round " << round;  // the link was in place
        }
        // Checked after each round and fatal, so the first file that lands in root's folder ends
        // the test with the round it happened in.
        ASSERT_TRUE(fs::is_empty(roots)) << "after " << round << " rounds";
    }
    EXPECT_TRUE(swapper.Stop()) << "the swapping side ended early";
    // Without this, a run in which the link was refused all 200 times would pass, though nothing
    // was shown about extracting during the swaps.
    EXPECT_GT(extracted, 0);
}

TEST_F(ExtractorTest, ReplacesTheOldTreeThroughStagingAndTrash) {
    dir_.Write("target/Agent.app/Contents/Info.plist", "<plist>old</plist>");
    // Stale is not in the package. It lies inside a folder that is, so it disappears only if
    // Agent.app is replaced as a whole and not merged file by file.
    dir_.Write("target/Agent.app/Contents/Stale", "old only");
    dir_.Write("target/keep.txt", "not in the archive");
    // One leftover is a folder and the next is a plain file, so the cleanup is tried on both
    // suffixes and both kinds of entry.
    dir_.Write("target/leftover.temp/x", "from an interrupted run");
    dir_.Write("target/old.trash", "from an interrupted run");
    Extractor extractor(Open(kAgentTree), target_, &controller_, &analytics_);
    extractor.ExtractAll("");

    EXPECT_EQ(extractor.GetExtractedCount(), 3);
    EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Agent.app", "keep.txt", "readme.txt"}));
    EXPECT_EQ(Testing::TempDir::Read(target_ + "/Agent.app/Contents/Info.plist"), "<plist>new</plist>");
    EXPECT_FALSE(Testing::TempDir::Exists(target_ + "/Agent.app/Contents/Stale")) << "the replaced tree went whole";
    EXPECT_EQ(Testing::TempDir::Read(target_ + "/keep.txt"), "not in the archive");
    // No rename failed, so there must have been no retry wait.
    EXPECT_TRUE(Sleeps().empty());
}

// A chain of `depth` folders "d" below `root`/`name`, made by descriptor
// (its paths are longer than the system takes).
bool MakeDeepTree(const std::string& root, const char* name, int depth) {
    // The first folder is still made by path; the levels below it are made relative to an open
    // descriptor. With a depth of 60000, the "/d" parts alone would make a path of 120000 bytes.
    if (::mkdir((root + "/" + name).c_str(), 0755) != 0) return false;
    int fd = ::open((root + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        // The next level is opened before the current one is closed, so two descriptors at most
        // are held. A failure gives -1, which ends the loop and makes the function return false.
        const int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Removes such a chain one level at a time, with a descriptor or two.
void RemoveDeepTree(const std::string& root, const char* name) {
    const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return;
    // Each turn removes the outermost folder: its child is moved up beside it as "lifted", the
    // emptied folder is deleted, and the child takes over its name. The chain gets one level
    // shorter and no path ever grows.
    for (;;) {
        const int level = ::openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (level < 0) break;
        // At the innermost folder there is no "d" to move, so this fails. The folder is empty by
        // then, is removed below, and the loop ends.
        const bool lifted = ::renameat(level, "d", top, "lifted") == 0;
        ::close(level);
        ::unlinkat(top, name, AT_REMOVEDIR);
        if (!lifted || ::renameat(top, "lifted", top, name) != 0) break;
    }
    ::close(top);
}

// Leftovers of an interrupted run are deleted with the core's bounded walk:
// a deep one goes whole; one deeper than any package makes is left, and
// neither overflows the stack nor stops the extraction.
TEST_F(ExtractorTest, DeepLeftoversAreDeletedWithoutRecursingWithoutBound) {
    // The two chains lie on either side of the walk's limit: the one of 200 levels has to be gone
    // after the extraction, while the one of 60000 may stay without failing the run.
    ASSERT_TRUE(MakeDeepTree(target_, "deep.temp", 200));
    ASSERT_TRUE(MakeDeepTree(target_, "deeper.trash", 60000));
    Extractor extractor(Open(kAgentTree), target_, &controller_, &analytics_);
    extractor.ExtractAll("");
    EXPECT_EQ(extractor.GetExtractedCount(), 3);
    EXPECT_FALSE(Testing::TempDir::Exists(target_ + "/deep.temp"));
    EXPECT_EQ(Testing::TempDir::Read(target_ + "/readme.txt"), "new readme");
    // The extraction leaves this chain in place, so the test takes it down itself; the check after
    // it shows that the whole chain went.
    RemoveDeepTree(target_, "deeper.trash");
    EXPECT_FALSE(Testing::TempDir::Exists(target_ + "/deeper.trash"));
}

TEST_F(ExtractorTest, VerifyAcceptsTheExtractedTree) {
    Extractor extractor(Open(kAgentTree), target_, &controller_, &analytics_);
    extractor.ExtractAll("");
    EXPECT_TRUE(extractor.Verify(""));
}

TEST_F(ExtractorTest, FilesAreRunnableAndNeverWritableByOthers) {
    // With a mask of zero the system strips no permission bits, so the modes read below are the
    // ones the extractor asked for. A usual mask of 022 would hide a file created writable by
    // others.
    const mode_t old = ::umask(0);
    Extractor extractor(Open(kAgentTree), target_, &controller_, &analytics_);
    extractor.ExtractAll("");
    ::umask(old);
    // Covers a program, a folder and a plain text file: the owner's execute bit is expected on
    // readme.txt too, not just on what looks like a program.
    for (const char* name : {"/Agent.app/Contents/MacOS/Agent", "/Agent.app/Contents/MacOS", "/readme.txt"}) {
        struct stat st;
        ASSERT_EQ(::stat((target_ + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << name;
        EXPECT_NE(st.st_mode & S_IXUSR, 0u) << name;
    }
}

TEST_F(ExtractorTest, NamesThatLeaveTheTargetAreRefused) {
    // In order: a direct climb, a climb hidden behind a folder (a and the first .. cancel out, the
    // second leaves the target), a leading separator, an empty component and a "." component. The
    // last two would stay inside the target but are refused as well.
    for (const char* name : {"..\\outside.txt", "a\\..\\..\\outside.txt", "\\abs.txt", "a\\\\b.txt", ".\\x"}) {
        SCOPED_TRACE(name);
        // Each pass opens a new package, so the handle of the pass before is closed first.
        if (archive_ != 0) VFileCloseArchive(archive_);
        archive_ = 0;
        // The package also holds a valid entry, so that its absence afterwards shows one bad name
        // stops the whole package.
        Extractor extractor(Open({{"fine.txt", "ok"}, {name, "evil"}}), target_, &controller_, &analytics_);
        EXPECT_THROW(extractor.ExtractAll(""), BootstrapperException);
        EXPECT_FALSE(Testing::TempDir::Exists(dir_.At("outside.txt")));
        EXPECT_FALSE(Testing::TempDir::Exists(target_ + "/fine.txt")) << "nothing moved into place";
    }
}

// Extraction failures go to analytics by their bootstrapper error number
// (the report's message is that number's error-code text).
TEST_F(ExtractorTest, FailuresAreReportedByTheirErrorCode) {
    using Codes = std::vector<std::pair<int32_t, std::string>>;
    // A plain file stands where a folder is needed, so creating anything below it must fail, even
    // for root.
    const std::string file = dir_.Write("a-file", "not a folder");
    // The folder to be made is the package path without its last part, so the report is expected
    // to name a-file/x and not package.vlq.
    EXPECT_THROW(Extractor::CreateParentDirectory(file + "/x/package.vlq", &analytics_), BootstrapperException);
    EXPECT_EQ(analytics_.errorCodes, (Codes{{50, file + "/x"}}));

    analytics_.errorCodes.clear();
    // Here the target itself is the plain file. The code is again 50, this time with the target's
    // own path.
    Extractor intoAFile(Open({{"fine.txt", "ok"}}), file, &controller_, &analytics_);
    EXPECT_THROW(intoAFile.ExtractAll(""), BootstrapperException);
    EXPECT_EQ(analytics_.errorCodes, (Codes{{50, file}}));

    analytics_.errorCodes.clear();
    VFileCloseArchive(archive_);
    archive_ = 0;
    Extractor badName(Open({{"..\\outside.txt", "evil"}}), target_, &controller_, &analytics_);
    EXPECT_THROW(badName.ExtractAll(""), BootstrapperException);
    // Exactly one report is expected. A refused name has its own number, 51, apart from the 50 of
    // an unusable target folder.
    ASSERT_EQ(analytics_.errorCodes.size(), 1u);
    EXPECT_EQ(analytics_.errorCodes[0].first, 51);
    EXPECT_TRUE(analytics_.errors.empty()) << "no report twice";
}

TEST_F(ExtractorTest, NoPlantedLinkIsFollowed) {
    const std::string outside = dir_.MakeDirectory("outside");
    // A link where a staged folder will be made, and one in place of a
    // live entry: neither redirects a write.
    ASSERT_EQ(::symlink(outside.c_str(), (target_ + "/Agent.app.temp").c_str()), 0);
    // This link sits under the entry's final name, so writing to readme.txt in place would go
    // through it to the outside folder. The entry has to be replaced by a regular file instead.
    ASSERT_EQ(::symlink(outside.c_str(), (target_ + "/readme.txt").c_str()), 0);
    Extractor extractor(Open(kAgentTree), target_, &controller_, &analytics_);
    extractor.ExtractAll("");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::is_symlink(target_ + "/readme.txt"));
    EXPECT_EQ(Testing::TempDir::Read(target_ + "/readme.txt"), "new readme");
}

TEST_F(ExtractorTest, AnInterruptedRenameIsRetried) {
    dir_.Write("target/readme.txt", "old");
    Extractor extractor(Open(kAgentTree), target_, &controller_, &analytics_);
    // The first two rename calls fail and later ones are real. That gives two waits of 250 ms and
    // three analytics records: two failures, then the one saying that a retry succeeded.
    int failures = 2;
    // Stands in for the rename call with the same contract: both names are relative to the folder
    // descriptor, and a failure returns -1 with errno set.
    extractor.SetRenameForTesting([&](int dir, const char* from, const char* to) {
        if (failures > 0) {
            --failures;
            errno = EBUSY;
            return -1;
        }
        return ::renameat(dir, from, dir, to);
    });
    extractor.ExtractAll("");
    EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{250, 250}));
    ASSERT_EQ(analytics_.errors.size(), 3u);
    EXPECT_EQ(analytics_.errors[0].first, "Rename Conflicting Files Failure");
    EXPECT_EQ(analytics_.errors[2].first, "Retry rename temporary files succeeded after failing");
    // No .temp or .trash name is left, so the failed attempts were cleaned up too.
    EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Agent.app", "readme.txt"}));
    EXPECT_EQ(Testing::TempDir::Read(target_ + "/readme.txt"), "new readme");
}

// Renames that keep failing end with 55 and leave the old tree as it was:
// the staged trees go and an old entry already moved aside comes back.
TEST_F(ExtractorTest, RenamesThatKeepFailingEndWith55AndKeepTheOldTree) {
    struct Case {
        const char* what;
        // Decides by the source name alone. When only names with .temp fail, the old readme.txt
        // can still be moved aside, and moving it back also works because that move does not start
        // from a staged name. This is the case that exercises the restore.
        std::function<bool(const char* from)> fails;
    } cases[] = {
        {"every move fails", [](const char*) { return true; }},
        {"only staged entries fail to move",
         [](const char* from) { return std::string(from).find(".temp") != std::string::npos; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sleeps().clear();
        if (archive_ != 0) VFileCloseArchive(archive_);
        archive_ = 0;
        dir_.Write("target/readme.txt", "old");
        Extractor extractor(Open(kAgentTree), target_, &controller_, &analytics_);
        extractor.SetRenameForTesting([&c](int dir, const char* from, const char* to) {
            if (c.fails(from)) {
                errno = EBUSY;
                return -1;
            }
            return ::renameat(dir, from, dir, to);
        });
        try {
            extractor.ExtractAll("");
            ADD_FAILURE() << "no exception";
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.code, 55);
        }
        // The number of waits is the same in both cases, so the retries are bounded however the
        // renames fail.
        EXPECT_EQ(Sleeps().size(), 5u);
        // Agent.app was not there before, so it must not appear now, neither under its own name
        // nor under a staged one.
        EXPECT_EQ(TopLevel(), (std::vector<std::string>{"readme.txt"}));
        EXPECT_EQ(Testing::TempDir::Read(target_ + "/readme.txt"), "old");
    }
}

// An extraction that fills its volume, by bytes or by files, ends on the
// full-disk error with no staging tree left and the old tree untouched;
// the log names the file and, where a write or a creation failed, the
// system's error.
TEST_F(ExtractorTest, AFullVolumeEndsOnTheFullDiskErrorWithNoStagingLeft) {
    // Outside a mount namespace of its own, the test only hands itself over to a run inside one
    // and returns. The small volumes mounted below are then not seen by other processes.
    if (!Testing::InOwnMountNamespace()) {
        RUN_IN_OWN_MOUNT_NAMESPACE();
        return;
    }
    struct Case {
        const char* what;
        uint64_t inodes;  // 0: only the bytes are bounded
        // In the first case three files of 400000 bytes make 1200000, more than the volume's
        // 1048576, while two of them would fit. In the second, eight tiny files, their staging
        // folder and keep.txt need at least ten inodes where eight exist, so the bytes are not
        // what runs out.
        UpdateTest::PackageFiles files;
        const char* logged;
    } cases[] = {
        {"the bytes run out", 0,
         {{"Agent.app\\a", std::string(400000, 'a')},
          {"Agent.app\\b", std::string(400000, 'b')},
          {"Agent.app\\c", std::string(400000, 'c')}},
         "Not enough free space to extract a file. file=" },
        {"the files run out", 8,
         {{"Agent.app\\a", "a"}, {"Agent.app\\b", "b"}, {"Agent.app\\c", "c"}, {"Agent.app\\d", "d"},
          {"Agent.app\\e", "e"}, {"Agent.app\\f", "f"}, {"Agent.app\\g", "g"}, {"Agent.app\\h", "h"}},
         "errno=28 (No space left on device)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (archive_ != 0) VFileCloseArchive(archive_);
        archive_ = 0;
        analytics_.errorCodes.clear();
        Open(c.files);
        // Mounted over the target, which hides what the folder held before. The old file therefore
        // has to be written after this line to be on the volume at all.
        Testing::SmallVolume volume(target_, 1 << 20, c.inodes);
        ASSERT_TRUE(volume.Mounted());
        dir_.Write("target/keep.txt", "old");
        BootstrapperTesting::LogCapture log;
        Extractor extractor(archive_, target_, &controller_, &analytics_);
        // Stays 0 if nothing is thrown, so an extraction that wrongly succeeds fails the
        // comparison with 12.
        int32_t code = 0;
        try {
            extractor.ExtractAll("");
        } catch (const BootstrapperException& e) {
            code = e.code;
        }
        EXPECT_EQ(code, 12);
        EXPECT_EQ(TopLevel(), (std::vector<std::string>{"keep.txt"})) << "a staging tree is left";
        EXPECT_EQ(Testing::TempDir::Read(target_ + "/keep.txt"), "old");
        ASSERT_FALSE(analytics_.errorCodes.empty());
        EXPECT_EQ(analytics_.errorCodes.back().first, 12);
        // Both texts must be in the same log line: the cause, and a path inside the staging
        // folder. Two separate lines would not tell which file hit the limit.
        bool named = false;
        for (const std::string& line : log.Messages()) {
            named |= line.find(c.logged) != std::string::npos &&
                     line.find(target_ + "/Agent.app.temp/") != std::string::npos;
        }
        EXPECT_TRUE(named) << "no line names the file and the cause: " << ::testing::PrintToString(log.Messages());
    }
}

TEST_F(ExtractorTest, VerifyFindsAChangedFile) {
    struct Case {
        // "new readmX" has the same length as the original, 10 characters, so only a comparison of
        // contents finds it; "new readme!" differs in length as well.
        const char* what;
        std::function<void(const std::string& file)> change;
    } cases[] = {
        {"one byte changed", [this](const std::string&) { dir_.Write("target/readme.txt", "new readmX"); }},
        {"longer", [this](const std::string&) { dir_.Write("target/readme.txt", "new readme!"); }},
        {"removed", [](const std::string& f) { ::unlink(f.c_str()); }},
        {"a link to an equal file",
         [this](const std::string& f) {
             // The copy has the right bytes and lies outside the target. Only its being reached
             // through a link is wrong, so a check that followed the link would accept it.
             const std::string copy = dir_.Write("copy.txt", "new readme");
             ::unlink(f.c_str());
             ASSERT_EQ(::symlink(copy.c_str(), f.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (archive_ != 0) VFileCloseArchive(archive_);
        archive_ = 0;
        analytics_.errors.clear();
        Extractor extractor(Open(kAgentTree), target_, &controller_, &analytics_);
        // Extracting again in each pass also puts back the readme.txt that the previous case
        // changed, removed or turned into a link.
        extractor.ExtractAll("");
        // Verify has to succeed first, so that its failure below can only come from the change
        // made in between.
        ASSERT_TRUE(extractor.Verify(""));
        c.change(target_ + "/readme.txt");
        EXPECT_FALSE(extractor.Verify(""));
        ASSERT_FALSE(analytics_.errors.empty());
        EXPECT_EQ(analytics_.errors.back(),
                  std::make_pair(std::string("Verify File failure"), std::string("readme.txt")));
    }
}

// The program's quit flag also stops the entry reader's loads and checks:
// a quit seen there first is a quit, never a package found damaged (whose
// download the update handler would throw away).
TEST_F(ExtractorTest, QuitBeforeTheRenamesMovesNothing) {
    // Each pass raises just one of the two quit signals, so each is shown to stop the extraction
    // without help from the other.
    for (const bool throughTheProgramsFlag : {false, true}) {
        SCOPED_TRACE(throughTheProgramsFlag ? "the program's quit flag" : "the controller's quit");
        if (archive_ != 0) VFileCloseArchive(archive_);
        archive_ = 0;
        dir_.Write("target/readme.txt", "old");
        // Lives only for this pass, while the run control keeps a pointer to it. The pointer is
        // therefore set back to null before the flag goes out of scope.
        Valdrex::RunControl::QuitFlag programQuit;
        programQuit = throughTheProgramsFlag;
        Valdrex::RunControl::SetQuitFlag(&programQuit);
        controller_.quit = !throughTheProgramsFlag;
        Extractor extractor(Open(kAgentTree), target_, &controller_, &analytics_);
        // A quit is not an error: the call is expected to return without throwing, with the old
        // file untouched and no staged entry left.
        extractor.ExtractAll("");
        Valdrex::RunControl::SetQuitFlag(nullptr);
        EXPECT_FALSE(extractor.IsDamaged());
        EXPECT_EQ(Testing::TempDir::Read(target_ + "/readme.txt"), "old");
        EXPECT_EQ(TopLevel(), (std::vector<std::string>{"readme.txt"}));
    }
}

TEST_F(ExtractorTest, EntriesNamedLikeStagingOrTrashAreKept) {
    // The package holds names that staging would pick itself: the plain staging name of foo is
    // foo.temp, which is here an entry of its own. Suffixes alone therefore cannot tell leftovers
    // from content.
    const UpdateTest::PackageFiles files = {
        {"foo", "foo"},           {"foo.temp", "foo.temp"},         {"foo.1.temp", "foo.1.temp"},
        {"bar", "bar"},           {"bar.trash", "bar.trash"},       {"dir\\x", "dir/x"},
        {"dir.temp\\y", "dir.temp/y"}, {"only.temp", "only.temp"}, {"only.trash\\z", "only.trash/z"},
    };
    // Sorted as TopLevel returns it: nine names from the package plus keep.txt, which no package
    // entry touches.
    const std::vector<std::string> live = {"bar", "bar.trash", "dir", "dir.temp", "foo", "foo.1.temp", "foo.temp",
                                           "keep.txt", "only.temp", "only.trash"};
    struct Case {
        const char* name;
        std::function<void()> before;
    } cases[] = {
        {"into an empty folder", [] {}},
        {"over the same tree", [] {}},
        {"over an older tree and a leftover", [this] {
             dir_.Write("target/foo", "old");
             // This one is in the package, so it has to end up with the package's contents, while
             // left.temp below is in no package and has to disappear.
             dir_.Write("target/foo.temp", "old");
             dir_.Write("target/left.temp/x", "from an interrupted run");
         }},
    };
    dir_.Write("target/keep.txt", "not in the archive");
    Open(files);
    // The cases build on each other and must run in this order: the second extracts over the tree
    // that the first one left.
    for (const Case& c : cases) {
        c.before();
        Extractor extractor(archive_, target_, &controller_, &analytics_);
        extractor.ExtractAll("");
        EXPECT_EQ(extractor.GetExtractedCount(), static_cast<int32_t>(files.size())) << c.name;
        EXPECT_EQ(TopLevel(), live) << c.name;
        for (const auto& [name, content] : files) {
            std::string path = name;
            // Package names use backslashes, so they are turned into slashes to find the file on
            // disk.
            std::replace(path.begin(), path.end(), '\\', '/');
            EXPECT_EQ(Testing::TempDir::Read(target_ + "/" + path), content) << c.name << ": " << name;
        }
        EXPECT_TRUE(extractor.Verify("")) << c.name;
    }
}

TEST_F(ExtractorTest, StagingPaths) {
    // Only the path is computed, so no archive, controller or analytics is needed. The slash that
    // ends the target must not be doubled in the result.
    Extractor extractor(0, "/x/target/", nullptr, nullptr);
    // The suffix goes on the first component only, since a top-level entry is staged and moved as
    // a whole. The rest keeps the separator it came with, backslash or slash.
    EXPECT_EQ(extractor.GetTempPath("Contents\\MacOS\\Agent"), "/x/target/Contents.temp\\MacOS\\Agent");
    EXPECT_EQ(extractor.GetTempPath("Contents/MacOS/Agent"), "/x/target/Contents.temp/MacOS/Agent");
    EXPECT_EQ(extractor.GetTempPath("Info.txt"), "/x/target/Info.txt.temp");
}

}  // namespace
