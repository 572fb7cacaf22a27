#include "platform/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

namespace Platform {
namespace {

// A shared folder like the real one: root's, sticky and world-writable,
// where a second user plants what it likes.
class TrustedPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as another user";
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(dir.MakeDirectory("Shared").c_str(), 01777), 0);
    }
    std::string Shared(const std::string& tail) const { return dir.At("Shared/" + tail); }

    Testing::TempDir dir;
};

TEST_F(TrustedPathTest, BundlesPlantedByAnotherUserAreRefusedOursAccepted) {
    const Testing::PlantedBundle theirs(Shared("Theirs/Agent.app"));
    ASSERT_EQ(Testing::RunAsSecondUser([&theirs] { return theirs.Plant(); }), Testing::ChildResult::Passed);
    const Testing::PlantedBundle ours(Shared("Ours/Agent.app"));
    ASSERT_TRUE(ours.Plant());

    std::string executable, reason;
    EXPECT_FALSE(CheckTrustedBundle(theirs.path, 0, &executable, &reason));
    EXPECT_NE(reason.find("belongs to another user (uid 65534)"), std::string::npos) << reason;
    EXPECT_TRUE(executable.empty());
    // The very bundle is the user's own when the run acts for that user.
    EXPECT_TRUE(CheckTrustedBundle(theirs.path, Testing::kNobodyUid, nullptr, &reason)) << reason;

    ASSERT_TRUE(CheckTrustedBundle(ours.path, 0, &executable, &reason)) << reason;
    EXPECT_EQ(executable, ours.executable);

    // Ours, but through a link to theirs, or with a folder others may change.
    ASSERT_EQ(::symlink(theirs.executable.c_str(), Shared("Ours/Agent.app/Contents/MacOS/Other").c_str()), 0);
    ASSERT_EQ(::unlink(ours.executable.c_str()), 0);
    EXPECT_FALSE(CheckTrustedBundle(ours.path, 0, nullptr, &reason));
    ASSERT_EQ(::unlink(Shared("Ours/Agent.app/Contents/MacOS/Other").c_str()), 0);
    ASSERT_TRUE(ours.Plant());
    ASSERT_EQ(::chmod(Shared("Ours/Agent.app/Contents").c_str(), 0777), 0);
    EXPECT_FALSE(CheckTrustedBundle(ours.path, 0, nullptr, &reason));
    EXPECT_NE(reason.find("can be written by other users"), std::string::npos) << reason;
    ASSERT_EQ(::chmod(Shared("Ours/Agent.app/Contents").c_str(), 0755), 0);
    // A program that may not be executed, or a bundle without one.
    ASSERT_EQ(::chmod(ours.executable.c_str(), 0644), 0);
    EXPECT_FALSE(CheckTrustedBundle(ours.path, 0, nullptr, &reason));
    ASSERT_EQ(::unlink(ours.executable.c_str()), 0);
    EXPECT_FALSE(CheckTrustedBundle(ours.path, 0, nullptr, &reason));
}

// Every folder from the top down counts: a folder of ours below one that
// another user made first is not ours to use.
TEST_F(TrustedPathTest, FoldersBelowAForeignOneAreRefused) {
    const std::string first = Shared("Halcyra");
    ASSERT_EQ(Testing::RunAsSecondUser([&first] { return Testing::PlantFolders(first.c_str(), 0777); }),
              Testing::ChildResult::Passed);
    const std::string below = dir.MakeDirectory("Shared/Halcyra/Agent");  // made by root inside theirs
    std::string reason;
    EXPECT_FALSE(CheckTrustedFolder(below, 0, &reason));
    EXPECT_NE(reason.find(first), std::string::npos) << reason;

    const std::string ours = dir.MakeDirectory("Shared/Mine/Agent");
    EXPECT_TRUE(CheckTrustedFolder(ours, 0, &reason)) << reason;
    ASSERT_EQ(::chmod(Shared("Mine").c_str(), 0775), 0);  // shared through the group
    EXPECT_TRUE(CheckTrustedFolder(ours, 0, &reason)) << reason;
    ASSERT_EQ(::chmod(Shared("Mine").c_str(), 0757), 0);
    EXPECT_FALSE(CheckTrustedFolder(ours, 0, &reason));
    EXPECT_FALSE(CheckTrustedFolder(dir.At("missing"), 0, &reason));
    EXPECT_FALSE(CheckTrustedFolder(dir.Write("file", "x"), 0, &reason));
}

// A link decides where a path leads, so whoever may change it decides what
// the run trusts: each link on the way must be root's or the run's user's
// and sit in a folder that passes the rule, whatever it points at. The
// second user's folder "Theirs" is not sticky, so the kernel's guard on
// links in sticky folders (protected_symlinks) plays no part here.
TEST_F(TrustedPathTest, LinksOnTheWayAreTrustedOnlyWhenTheirOwnerAndFolderAre) {
    constexpr uid_t kVictim = 4242;  // the user a run acts for, whose folders another user aims at
    const std::string theirs = dir.MakeDirectory("Theirs");
    ASSERT_EQ(::chown(theirs.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    const std::string ours = dir.MakeDirectory("Ours");
    const std::string target = dir.MakeDirectory("Target/Platform");
    const std::string victim = dir.MakeDirectory("Victim");
    ASSERT_EQ(::chown(victim.c_str(), kVictim, kVictim), 0);
    const std::string toEtc = theirs + "/Halcyra", toVictim = theirs + "/Ssh", inShared = Shared("Halcyra");
    ASSERT_EQ(Testing::RunAsSecondUser([&] {
                  return ::symlink("/etc", toEtc.c_str()) == 0 && ::symlink(victim.c_str(), toVictim.c_str()) == 0 &&
                         ::symlink(target.c_str(), inShared.c_str()) == 0;
              }),
              Testing::ChildResult::Passed);
    // Root's links: one handed to the second user, one in their folder,
    // one that leads through theirs, and plain ones of ours.
    ASSERT_EQ(::symlink(target.c_str(), (ours + "/Given").c_str()), 0);
    ASSERT_EQ(::lchown((ours + "/Given").c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    ASSERT_EQ(::symlink(target.c_str(), (theirs + "/Ours").c_str()), 0);
    ASSERT_EQ(::symlink("../Theirs/Halcyra", (ours + "/Hop").c_str()), 0);
    ASSERT_EQ(::symlink("../Target", (ours + "/Relative").c_str()), 0);
    ASSERT_EQ(::symlink((ours + "/Relative").c_str(), (ours + "/Twice").c_str()), 0);

    const struct {
        std::string path;
        uid_t user;
        std::string refusal;  // in the reason; empty: trusted, resolving to `target`
    } cases[] = {
        {toEtc, 0, "the link " + toEtc + " belongs to another user (uid 65534)"},
        {toEtc + "/ssh/..", 0, "belongs to another user"},
        {toVictim, kVictim, "the link " + toVictim + " belongs to another user (uid 65534)"},
        {inShared + "/Platform", 0, "the link " + inShared + " belongs to another user"},
        {ours + "/Given/Platform", 0, "belongs to another user (uid 65534)"},
        {theirs + "/Ours/Platform", 0, "is in a folder others may change: " + theirs + " belongs to another user"},
        {ours + "/Hop", 0, "the link " + toEtc + " belongs to another user"},
        {ours + "/Relative/Platform", 0, ""},
        {ours + "/Twice/./Platform/", 0, ""},
        {target + "/../Platform", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string resolved, reason;
        const bool trusted = CheckTrustedPath(c.path, c.user, &resolved, &reason);
        if (c.refusal.empty()) {
            EXPECT_TRUE(trusted) << reason;
            EXPECT_EQ(resolved, target);
            EXPECT_TRUE(CheckTrustedFolder(c.path, c.user, &reason)) << reason;
        } else {
            EXPECT_FALSE(trusted);
            EXPECT_TRUE(resolved.empty());
            EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
            EXPECT_FALSE(CheckTrustedFolder(c.path, c.user, &reason));
        }
    }
    std::string reason;
    // Nothing is made through such a link or inside their folder.
    EXPECT_FALSE(CheckTrustedPlaceToMake(toEtc + "/Halcyra/Platform", 0, &reason));
    EXPECT_NE(reason.find("the link " + toEtc), std::string::npos) << reason;
    EXPECT_FALSE(CheckTrustedPlaceToMake(toEtc, 0, &reason));
    EXPECT_FALSE(CheckTrustedPlaceToMake(theirs + "/New/Platform", 0, &reason));
    EXPECT_TRUE(CheckTrustedPlaceToMake(ours + "/Relative/Platform/New/Deeper", 0, &reason)) << reason;
    EXPECT_TRUE(CheckTrustedPlaceToMake(target, 0, &reason)) << reason;
    // What the links lead to is trusted on its own.
    EXPECT_TRUE(CheckTrustedFolder("/etc", 0, &reason)) << reason;
    EXPECT_TRUE(CheckTrustedFolder(victim, kVictim, &reason)) << reason;
    EXPECT_TRUE(CheckTrustedFolder(target, 0, &reason)) << reason;
}

// What runs with root's rights: only root may change the program, anything
// its bundle holds, or a folder above it; the group and the user a run acts
// for are not root.
TEST_F(TrustedPathTest, RootOnlyProgramsAreChangeableByRootAlone) {
    const Testing::PlantedBundle bundle(Shared("Halcyra/Setup.app"));
    ASSERT_TRUE(bundle.Plant());
    const std::string resource = dir.Write("Shared/Halcyra/Setup.app/Contents/Resources/strings", "x");
    ASSERT_EQ(::chmod(resource.c_str(), 0644), 0);
    std::string executable, reason;
    ASSERT_TRUE(CheckRootOnlyProgram(bundle.path, &executable, &reason)) << reason;  // in a sticky folder
    EXPECT_EQ(executable, bundle.executable);
    ASSERT_TRUE(CheckRootOnlyProgram(bundle.executable, &executable, &reason)) << reason;

    const struct {
        std::string path;
        mode_t mode;
        std::string refusal;
    } widened[] = {
        {Shared("Halcyra"), 0775, Shared("Halcyra") + " can be written by its group"},
        {resource, 0664, resource + " can be written by its group"},
        {bundle.macos, 0757, bundle.macos + " can be written by other users"},
    };
    for (const auto& w : widened) {
        SCOPED_TRACE(w.path);
        struct stat before;
        ASSERT_EQ(::stat(w.path.c_str(), &before), 0);
        ASSERT_EQ(::chmod(w.path.c_str(), w.mode), 0);
        EXPECT_FALSE(CheckRootOnlyProgram(bundle.path, nullptr, &reason));
        EXPECT_NE(reason.find(w.refusal), std::string::npos) << reason;
        // The shared rule allows the group.
        EXPECT_EQ(CheckTrustedBundle(bundle.path, 0, nullptr, &reason), (w.mode & S_IWOTH) == 0) << reason;
        ASSERT_EQ(::chmod(w.path.c_str(), before.st_mode & 07777), 0);
    }

    // A link in the bundle counts as what it leads to, and whose it is.
    const std::string link = bundle.path + "/Contents/Resources/more";
    ASSERT_EQ(::symlink(resource.c_str(), link.c_str()), 0);
    EXPECT_TRUE(CheckRootOnlyProgram(bundle.path, nullptr, &reason)) << reason;
    ASSERT_EQ(::lchown(link.c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    EXPECT_FALSE(CheckRootOnlyProgram(bundle.path, nullptr, &reason));
    EXPECT_NE(reason.find("the link " + link + " belongs to another user"), std::string::npos) << reason;
    ASSERT_EQ(::unlink(link.c_str()), 0);
    const Testing::PlantedBundle elsewhere(dir.At("Theirs/Tool.app"));
    ASSERT_TRUE(elsewhere.Plant());
    ASSERT_EQ(::chown(dir.At("Theirs").c_str(), Testing::kNobodyUid, Testing::kNobodyGid), 0);
    ASSERT_EQ(::symlink(elsewhere.executable.c_str(), link.c_str()), 0);
    EXPECT_FALSE(CheckRootOnlyProgram(bundle.path, nullptr, &reason));
    EXPECT_NE(reason.find(dir.At("Theirs") + " belongs to another user"), std::string::npos) << reason;
    ASSERT_EQ(::unlink(link.c_str()), 0);

    // Planted by another user: never root's alone.
    const Testing::PlantedBundle theirs(Shared("Theirs/Setup.app"));
    ASSERT_EQ(Testing::RunAsSecondUser([&theirs] { return theirs.Plant(); }), Testing::ChildResult::Passed);
    EXPECT_FALSE(CheckRootOnlyProgram(theirs.path, nullptr, &reason));
    EXPECT_FALSE(CheckRootOnlyProgram(theirs.executable, nullptr, &reason));
}

// A run with root's rights follows root's links alone, also one of the
// user it acts for: that user's link in the shared folder would choose
// where root builds the tree. The user's own run follows it.
TEST_F(TrustedPathTest, ARunWithRootsRightsFollowsNoLinkOfTheUserItActsFor) {
    constexpr uid_t kUser = 4242;
    const std::string target = dir.MakeDirectory("Roots");
    ASSERT_EQ(::chown(dir.MakeDirectory("Roots/Halcyra").c_str(), kUser, kUser), 0);
    const std::string link = Shared("Halcyra");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
    std::string resolved, reason;
    EXPECT_FALSE(CheckTrustedPath(link + "/Halcyra", kUser, &resolved, &reason));
    EXPECT_NE(reason.find("the link " + link + " belongs to the user this run acts for (uid 4242)"),
              std::string::npos)
        << reason;
    EXPECT_FALSE(ResolveTrustedLinks(link, kUser, &resolved, &reason));
    EXPECT_FALSE(CheckTrustedPlaceToMake(link + "/Halcyra/Agent", kUser, &reason));
    static std::string s_link;
    s_link = link;
    EXPECT_EQ(Testing::RunAsUser(kUser, kUser, [] {
                  std::string real;
                  return CheckTrustedPath(s_link + "/Halcyra", kUser, &real, nullptr) &&
                         real.find("/Roots/") != std::string::npos;
              }),
              Testing::ChildResult::Passed);
}

// Every check of a tree nested deeper than any bundle is refused, and gives
// back each descriptor it opened.
TEST_F(TrustedPathTest, ADeepTreeIsRefusedWithoutKeepingDescriptors) {
    std::string deep = "Tool.app";
    for (int level = 0; level < 70; ++level) deep += "/d";
    dir.MakeDirectory(deep);
    const std::string bundle = dir.At("Tool.app");
    auto openDescriptors = [] {
        int n = 0;
        for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
        return n;
    };
    const int before = openDescriptors();
    std::string reason;
    for (int check = 0; check < 200; ++check) {
        ASSERT_FALSE(CheckRootOnlyProgram(bundle, nullptr, &reason));
    }
    EXPECT_NE(reason.find("is nested too deep"), std::string::npos) << reason;
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace Platform
