#include "core/file/platform_tree.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/file/file_access.h"
#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

namespace Valdrex {
namespace File {
namespace {

using ::Testing::TempDir;

// Three ordinary users of every Debian system: A and C share A's primary
// group G (nogroup), B has a group of its own.
struct Users {
    uid_t a = 0, b = 0, c = 0;
    gid_t g = 0, bGroup = 0;
    bool found = false;
};

Users FindUsers() {
    Users users;
    const passwd* a = getpwnam("nobody");
    if (a == nullptr) return users;
    users.a = a->pw_uid;
    users.g = a->pw_gid;
    const passwd* c = getpwnam("sync");
    if (c == nullptr || c->pw_gid != users.g) return users;
    users.c = c->pw_uid;
    const passwd* b = getpwnam("daemon");
    if (b == nullptr || b->pw_gid == users.g) return users;
    users.b = b->pw_uid;
    users.bGroup = b->pw_gid;
    users.found = true;
    return users;
}

#define NEEDS_ROOT_AND_USERS(users)                                                          \
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give entries to other users";         \
    if (!(users).found) GTEST_SKIP() << "needs the users nobody and sync (group nogroup) and daemon"

bool Give(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
    return lchown(path.c_str(), owner, group) == 0 && (mode == 0 || chmod(path.c_str(), mode) == 0);
}

// "owner:group mode" with the users' and groups' names of Users, or "gone".
std::string KindOf(const std::string& path, const Users& u) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "gone";
    auto who = [&](uid_t id) -> std::string {
        if (id == 0) return "root";
        if (id == u.a) return "A";
        if (id == u.b) return "B";
        if (id == u.c) return "C";
        return std::to_string(id);
    };
    auto group = [&](gid_t id) -> std::string {
        if (id == 0) return "root";
        if (id == u.g) return "G";
        if (id == u.bGroup) return "B";
        return std::to_string(id);
    };
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return who(st.st_uid) + ":" + group(st.st_gid) + " " + mode;
}

// The walk a run makes of the tree at `top`: the bootstrapper's, with the
// run's own rule, every entry kept to its kind when it has root's rights.
bool WalkAsThisRun(const std::string& top, std::vector<PlatformTree::Change>* changes) {
    struct stat st;
    if (lstat(top.c_str(), &st) != 0) return false;
    PlatformTree::WalkPlan plan;
    plan.rule = PlatformTree::RuleOfThisRun(st);
    plan.everyEntry = geteuid() == 0;
    plan.usable = [](int dirfd, const char* name, int fd, const struct stat& entry) {
        const bool searchable = S_ISDIR(entry.st_mode) || (entry.st_mode & 0111) != 0;
        return CheckAccessAt(dirfd, name, fd, ACCESS_READ | ACCESS_WRITE | (searchable ? uint32_t{ACCESS_EXECUTE} : 0u));
    };
    if (changes != nullptr) plan.report = [changes](const PlatformTree::Change& c) { changes->push_back(c); };
    const int parent = open(top.substr(0, top.find_last_of('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return false;
    const bool ok = PlatformTree::Walk(parent, top.substr(top.find_last_of('/') + 1).c_str(), top, plan);
    close(parent);
    return ok;
}

// A shared tree of group G as A's own runs left it: A's folders, A's agent,
// a program of C (who shares G), A's data, one narrowed to A alone.
struct SharedTree {
    explicit SharedTree(const Users& users) : u(users) {
        EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
        dir.MakeDirectory("Halcyra/Agent/Agent.app/Contents/MacOS");
        dir.MakeDirectory("Halcyra/Setup/cv_beta");
        dir.Write("Halcyra/Agent/Agent.app/Contents/MacOS/Agent", "#!/bin/sh\n", 0775);
        dir.Write("Halcyra/Setup/prog", "#!/bin/sh\n", 0775);
        dir.Write("Halcyra/Setup/data", "x", 0664);
        dir.Write("Halcyra/Setup/mine", "x", 0600);
        for (const char* folder : {"", "/Agent", "/Agent/Agent.app", "/Agent/Agent.app/Contents",
                                   "/Agent/Agent.app/Contents/MacOS", "/Setup", "/Setup/cv_beta"})
            EXPECT_TRUE(Give(Top() + folder, u.a, u.g, 02775)) << folder;
        EXPECT_TRUE(Give(Top() + "/Agent/Agent.app/Contents/MacOS/Agent", u.a, u.g, 0775));
        EXPECT_TRUE(Give(Top() + "/Setup/prog", u.c, u.g, 0775));
        EXPECT_TRUE(Give(Top() + "/Setup/data", u.a, u.g, 0664));
        EXPECT_TRUE(Give(Top() + "/Setup/mine", u.a, u.g, 0600));
        // A bundle holding A's link, and A's program linked in a second time.
        dir.MakeDirectory("Halcyra/Setup/Tool.app/Contents");
        EXPECT_EQ(symlink(".", (Top() + "/Setup/Tool.app/Contents/Current").c_str()), 0);
        for (const char* entry : {"/Setup/Tool.app", "/Setup/Tool.app/Contents"})
            EXPECT_TRUE(Give(Top() + entry, u.a, u.g, 02775)) << entry;
        EXPECT_TRUE(Give(Top() + "/Setup/Tool.app/Contents/Current", u.a, u.g, 0));
        const std::string outside = dir.Write("outside-program", "#!/bin/sh\n", 0775);
        EXPECT_TRUE(Give(outside, u.a, u.g, 0775));
        EXPECT_EQ(link(outside.c_str(), (Top() + "/Setup/linked").c_str()), 0);
    }
    std::string Top() const { return dir.At("Halcyra"); }

    const Users& u;
    TempDir dir;
};

// Each run against the kind each entry of A's shared tree ends with. With
// root's rights, folders and programs become root's: for A (in G) in
// group G, A's data staying A's; for B (outside G) in B's own group, and
// whatever someone outside B's group could have changed is not installed;
// for root itself all root's, every program of others gone. With root's
// rights, a bundle holding a link that root does not own, and a program
// that a second link keeps A's, are not installed either. A's own run
// without the rights leaves the tree as its group's runs made it.
TEST(PlatformTreeRuns, EachRunLeavesTheKindItsRuleGives) {
    const Users u = FindUsers();
    NEEDS_ROOT_AND_USERS(u);
    enum Run { kRootForRoot, kElevatedForA, kElevatedForB, kA };
    const char* const runNames[] = {"root for root", "elevated for A", "elevated for B", "A without rights"};
    const struct {
        const char* entry;
        const char* kinds[4];
    } cases[] = {
        {"", {"root:root 0755", "root:G 2775", "root:B 2775", "A:G 2775"}},
        {"/Agent", {"root:root 0755", "root:G 2775", "root:B 2775", "A:G 2775"}},
        {"/Agent/Agent.app", {"gone", "root:G 2775", "gone", "A:G 2775"}},
        {"/Agent/Agent.app/Contents/MacOS/Agent", {"gone", "root:G 0775", "gone", "A:G 0775"}},
        {"/Setup/cv_beta", {"root:root 0755", "root:G 2775", "root:B 2775", "A:G 2775"}},
        {"/Setup/prog", {"gone", "root:G 0775", "gone", "C:G 0775"}},
        {"/Setup/data", {"root:root 0644", "A:G 0664", "A:B 0664", "A:G 0664"}},
        {"/Setup/mine", {"root:root 0644", "A:G 0664", "A:B 0664", "A:G 0600"}},
        {"/Setup/Tool.app", {"gone", "gone", "gone", "A:G 2775"}},
        {"/Setup/linked", {"gone", "gone", "gone", "A:G 0775"}},
        {"/../outside-program", {"A:G 0775", "A:G 0775", "A:G 0775", "A:G 0775"}},
    };
    for (int run = kRootForRoot; run <= kA; ++run) {
        SCOPED_TRACE(runNames[run]);
        SharedTree tree(u);
        const std::string top = tree.Top();
        if (run == kA) {
            const auto walked = ::Testing::RunAsSecondUser([&top] { return WalkAsThisRun(top, nullptr); }, u.a, u.g);
            EXPECT_EQ(walked, ::Testing::ChildResult::Passed);
        } else if (run == kRootForRoot) {
            EXPECT_TRUE(WalkAsThisRun(top, nullptr));
        } else {
            ::Testing::ActingForUser acting(run == kElevatedForA ? u.a : u.b);
            EXPECT_TRUE(WalkAsThisRun(top, nullptr));
        }
        for (const auto& c : cases) EXPECT_EQ(KindOf(top + c.entry, u), c.kinds[run]) << c.entry;
    }
}

// Binds a socket at `path`, as another user's agent leaves its pipe.
bool MakeSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// The take-back: a run with root's rights removes every link in the tree
// that root does not own (the links a member of G left at "Logs" and
// "Agent" to root's own folders), keeps root's links, in root's tree also
// removes other users' sockets, and reports each removal; the run without
// the rights removes none.
TEST(PlatformTreeTakeBack, ForeignLinksAndSocketsAreRemovedAndReported) {
    const Users u = FindUsers();
    NEEDS_ROOT_AND_USERS(u);
    using What = PlatformTree::Change::What;
    enum Run { kRootForRoot, kElevatedForA, kA };
    const char* const runNames[] = {"root for root", "elevated for A", "A without rights"};
    const struct {
        const char* entry;
        bool gone[3];
    } cases[] = {
        {"/Setup/cv_beta/Logs", {true, true, false}},
        {"/Agent", {true, true, false}},
        {"/Setup/roots-link", {false, false, false}},
        {"/Setup/agent.pipe", {true, false, false}},
    };
    for (int run = kRootForRoot; run <= kA; ++run) {
        SCOPED_TRACE(runNames[run]);
        SharedTree tree(u);
        const std::string top = tree.Top();
        const std::string rootsOwn = tree.dir.MakeDirectory("roots-own");
        ASSERT_EQ(chmod(rootsOwn.c_str(), 0700), 0);
        ASSERT_EQ(system(("rm -rf '" + top + "/Agent'").c_str()), 0);
        for (const char* link : {"/Setup/cv_beta/Logs", "/Agent"}) {
            ASSERT_EQ(symlink(rootsOwn.c_str(), (top + link).c_str()), 0);
            ASSERT_TRUE(Give(top + link, u.a, u.g, 0));
        }
        ASSERT_EQ(symlink(rootsOwn.c_str(), (top + "/Setup/roots-link").c_str()), 0);
        ASSERT_TRUE(MakeSocket(top + "/Setup/agent.pipe"));
        ASSERT_TRUE(Give(top + "/Setup/agent.pipe", u.a, u.g, 0));

        std::vector<PlatformTree::Change> changes;
        if (run == kA) {
            ASSERT_EQ(::Testing::RunAsSecondUser([&top] { return WalkAsThisRun(top, nullptr); }, u.a, u.g),
                      ::Testing::ChildResult::Passed);
        } else if (run == kRootForRoot) {
            EXPECT_TRUE(WalkAsThisRun(top, &changes));
        } else {
            ::Testing::ActingForUser acting(u.a);
            EXPECT_TRUE(WalkAsThisRun(top, &changes));
        }
        for (const auto& c : cases) {
            struct stat st;
            EXPECT_EQ(lstat((top + c.entry).c_str(), &st) != 0, c.gone[run]) << c.entry;
            if (!c.gone[run]) continue;
            const What what = std::string(c.entry).find("pipe") != std::string::npos ? What::RemovedForeign
                                                                                     : What::RemovedLink;
            bool reported = false;
            for (const auto& change : changes) reported = reported || (change.what == what && change.path == top + c.entry);
            EXPECT_TRUE(reported) << c.entry << " was removed without a report";
        }
        EXPECT_EQ(TempDir::Mode(rootsOwn), 0700u);
        EXPECT_EQ(KindOf(rootsOwn, u), "root:root 0700");
    }
}

// What a repair reports is what it changed, and only that: a second walk
// of a tree that has its kind reports nothing.
TEST(PlatformTreeTakeBack, ASecondWalkReportsNothing) {
    const Users u = FindUsers();
    NEEDS_ROOT_AND_USERS(u);
    SharedTree tree(u);
    ::Testing::ActingForUser acting(u.b);
    std::vector<PlatformTree::Change> changes;
    ASSERT_TRUE(WalkAsThisRun(tree.Top(), &changes));
    EXPECT_FALSE(changes.empty());
    changes.clear();
    ASSERT_TRUE(WalkAsThisRun(tree.Top(), &changes));
    for (const auto& change : changes) ADD_FAILURE() << "reported again: " << change.path;
}

// The trust check of a program a run starts: the bundle, everything in it
// and every folder above it up to "/" could have been written by nobody but
// root, the run's user A and the members of its G (C); a sticky folder
// only lets others add entries of their own. A run as root for root trusts
// root alone.
TEST(PlatformTreeTrust, OnlyRootTheUserAndTheGroupCouldHaveWrittenWhatRuns) {
    const Users u = FindUsers();
    NEEDS_ROOT_AND_USERS(u);
    constexpr uid_t kKeep = static_cast<uid_t>(-1);
    const char* const kProgram = "/Halcyra/Agent.app/Contents/MacOS/Agent";
    const char* const kResource = "/Halcyra/Agent.app/Contents/Resources/data";
    const struct {
        const char* name;
        const char* entry;  // below the test folder
        uid_t owner;        // kKeep: root's
        bool groupG;        // else the entry's group stays (root), or B's with `groupB`
        bool groupB;
        mode_t mode;        // 0: as made
        bool forA, forRoot;
    } cases[] = {
        {"all root's", kProgram, kKeep, false, false, 0, true, true},
        {"the program is A's", kProgram, u.a, false, false, 0, true, false},
        {"the program is C's, who is in G", kProgram, u.c, false, false, 0, true, false},
        {"the program is B's", kProgram, u.b, false, false, 0, false, false},
        {"G may write the program", kProgram, kKeep, true, false, 0775, true, false},
        {"B's group may write the program", kProgram, kKeep, false, true, 0775, false, false},
        {"root's group may write the program", kProgram, kKeep, false, false, 0775, false, false},
        {"others may write the program", kProgram, kKeep, false, false, 0757, false, false},
        {"a resource is B's", kResource, u.b, false, false, 0, false, false},
        {"the bundle folder is B's", "/Halcyra/Agent.app", u.b, false, false, 0, false, false},
        {"the folder above is B's", "/Halcyra", u.b, false, false, 0, false, false},
        {"B's group may write the folder above", "/Halcyra", kKeep, false, true, 0775, false, false},
        {"G may write the folder above", "/Halcyra", kKeep, true, false, 02775, true, false},
        {"the folder above is sticky and open to all", "/Halcyra", kKeep, false, false, 01777, true, true},
        {"the folder above is open to all", "/Halcyra", kKeep, false, false, 0777, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const ::Testing::PlantedBundle bundle(dir.At("Halcyra/Agent.app"));
        ASSERT_TRUE(bundle.Plant());
        dir.MakeDirectory("Halcyra/Agent.app/Contents/Resources");
        dir.Write(kResource + 1, "x", 0644);
        const std::string entry = dir.path() + c.entry;
        const gid_t group = c.groupG ? u.g : c.groupB ? u.bGroup : static_cast<gid_t>(-1);
        ASSERT_TRUE(Give(entry, c.owner, group, c.mode));
        std::string executable, reason;
        EXPECT_EQ(PlatformTree::MayStart(bundle.path, PlatformTree::Trust(u.a, u.g), &executable, &reason), c.forA)
            << reason;
        if (c.forA) {
            EXPECT_EQ(executable, bundle.executable);
        }
        EXPECT_EQ(PlatformTree::MayStart(bundle.path, PlatformTree::Trust::RootAlone(), nullptr, &reason), c.forRoot)
            << reason;
    }
}

// G of a run: the top's group when the user is in it, else the user's
// primary group.
TEST(PlatformTreeTrust, TheRunsGroupComesFromATopItMayTrust) {
    const Users u = FindUsers();
    NEEDS_ROOT_AND_USERS(u);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string top = dir.MakeDirectory("Halcyra");
    const struct {
        const char* name;
        uid_t owner;
        gid_t group;
        uid_t user;
        gid_t g;
    } cases[] = {
        {"A in the top's group", 0, u.g, u.a, u.g},
        {"C in the top's group", u.a, u.g, u.c, u.g},
        {"B outside it", 0, u.g, u.b, u.bGroup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Give(top, c.owner, c.group, 0));
        ::Testing::ActingForUser acting(c.user);
        const PlatformTree::Trust trust = PlatformTree::TrustOfThisRun(top);
        EXPECT_FALSE(trust.IsRootAlone());
        EXPECT_EQ(trust.User(), c.user);
        EXPECT_EQ(trust.Group(), c.g);
    }
    EXPECT_TRUE(PlatformTree::TrustOfThisRun(top).IsRootAlone());
}

}  // namespace
}  // namespace File
}  // namespace Valdrex
