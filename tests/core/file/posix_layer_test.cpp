/*
 * Exercises the file functions against real files in a temporary directory and checks each outcome
 * twice: by the return value and error code, and by what the disk then holds. Calls go through the
 * shared layer stack, so a test that needs a certain answer or failure pushes a RecordingLayer on
 * top, runs the call and pops it again. The stack, the umask and the last error code outlive a
 * single call, which is why the fixture sets them before a test and puts the mask and stack back
 * afterwards. Some checks depend on the user or machine: acting for another user needs root, a
 * move across devices needs a second writable one, and the free-space test runs in its own mount
 * namespace.
 */
#include "core/file/posix_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/file/file_api.h"
#include "core/error/error.h"
#include "tests/support/own_mount_namespace.h"
#include "tests/support/recording_layer.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

namespace Valdrex {
namespace File {
namespace {

using Testing::RecordingLayer;
using ::Testing::TempDir;

// Gives the text at the head of the error chain, or an empty string when nothing is recorded, so
// that a comparison fails cleanly and does not dereference null.
std::string LastMessage() {
    const ErrorChain* c = ErrorState::Current().chain;
    return c ? c->message : "";
}

// Each test gets a new fixture and with it an empty directory of its own, so names such as "f" or
// "src" can be reused between tests.
class PosixLayer : public ::testing::Test {
protected:
    void SetUp() override {
        ResetStackForTesting();
        // The modes expected below hold only under a known mask; with the caller's own mask, say
        // 077, a created file could not come out as 0755.
        oldMask_ = umask(022);
        // Starting from 0 means that a code read later was set by a call within the test, not left
        // over from an earlier one.
        SetErrorCode(0);
    }
    void TearDown() override {
        umask(oldMask_);
        ResetStackForTesting();
    }
    TempDir dir_;
    mode_t oldMask_ = 0;
};

// One row of the open table. The code is compared only when the open is expected to fail, and the
// size only after the handle is closed, so a file that is deleted after opening counts as gone
// (-1).
struct OpenCase {
    const char* name;
    uint32_t flags;
    bool exists;       // file "old" (content "abc") present before the open
    bool ok;
    int32_t code;      // last error on failure
    int64_t sizeAfter; // -1: no file afterwards
};

TEST_F(PosixLayer, OpenFlagTable) {
    // The failing rows also state what must survive: "no access" and "create new on existing" both
    // expect the three bytes of "abc" to be there still, so a refused open may not have truncated
    // the file first.
    const OpenCase cases[] = {
        {"no access", 0, true, false, 8, 3},
        {"read missing creates", OPEN_READ, false, true, 0, 0},
        {"read existing keeps", OPEN_READ, true, true, 0, 3},
        {"existing only, missing", OPEN_EXISTING | OPEN_SHARE_READ | OPEN_READ, false, false, 4, -1},
        {"existing only, present", 0x1005, true, true, 0, 3},
        {"create always truncates", 0x402, true, true, 0, 0},
        {"create new on existing", 0xC02, true, false, 4, 3},
        {"create new on missing", 0xC03, false, true, 0, 0},
        {"truncate", OPEN_TRUNCATE | OPEN_WRITE, true, true, 0, 0},
        {"delete after open", OPEN_DELETE_AFTER_OPEN | OPEN_READ, true, true, 0, -1},
        {"share write existing", 0x100A, true, true, 0, 3},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir_.At("old");
        // Clears what the row before left behind. The result is ignored because there may be no
        // file to remove.
        unlink(p.c_str());
        if (c.exists) dir_.Write(p, "abc");
        FileHandle* h = nullptr;
        EXPECT_EQ(Open(p.c_str(), c.flags, &h), c.ok);
        if (c.ok) {
            ASSERT_NE(h, nullptr);
            // The handle keeps the flags exactly as the caller passed them, with nothing added or
            // normalised.
            EXPECT_EQ(h->openFlags, c.flags);
            EXPECT_STREQ(h->path, p.c_str());
            EXPECT_TRUE(Close(h));
        } else {
            EXPECT_EQ(GetErrorCode(), c.code);
            // The pointer started as null, so this shows that a failed open hands out no handle
            // that would need closing.
            EXPECT_EQ(h, nullptr);
        }
        if (c.sizeAfter < 0) {
            EXPECT_FALSE(TempDir::Exists(p));
        } else {
            EXPECT_EQ(TempDir::Read(p).size(), static_cast<size_t>(c.sizeAfter));
        }
    }
    // Flags of 0 are refused even with no place to put a handle. The call is made for its message,
    // which must end in the path.
    Open(dir_.At("x").c_str(), 0, nullptr);
    EXPECT_EQ(LastMessage(), "Posix Open - Bad file mode - " + dir_.At("x"));
}

// A file the open makes is not looked at again: its information must still
// be that of the new empty file, with the time it has on disk.
TEST_F(PosixLayer, AFileTheOpenMadeAnswersAsANewEmptyFile) {
    const std::pair<const char*, uint32_t> modes[] = {
        {"read", OPEN_READ}, {"create always", 0x402}, {"create new", 0xC03}, {"truncate", OPEN_TRUNCATE | 0x3}};
    for (const auto& [what, flags] : modes) {
        SCOPED_TRACE(what);
        const std::string p = dir_.At("made");
        // Without this the second mode would find the file of the first, and "create new" would
        // fail on it.
        unlink(p.c_str());
        FileHandle* h = nullptr;
        ASSERT_TRUE(Open(p.c_str(), flags, &h));
        FileInfo info;
        ASSERT_TRUE(GetInfo(h, &info));
        EXPECT_EQ(info.size, 0);
        EXPECT_EQ(info.type, PATH_FILE);
        EXPECT_EQ(info.attributes, ATTRIBUTE_FILE);
        // The lookup by path is the independent witness: the time told by the handle must equal
        // the one the file system reports.
        FileInfo byPath;
        ASSERT_TRUE(GetPathInfo(p.c_str(), &byPath));
        EXPECT_EQ(info.modificationTime, byPath.modificationTime);
        // Two zero times would also be equal, so equality alone would not show that the time was
        // ever filled in.
        EXPECT_NE(info.modificationTime, 0);
        // The information given for a new file may not stay frozen at size 0: after four bytes at
        // offset 0 the same handle must answer 4. The read-only mode cannot write and skips this.
        if (flags & OPEN_WRITE) {
            uint32_t n = 4;
            ASSERT_TRUE(Write(h, "abcd", 0, &n, 0));
            ASSERT_TRUE(GetInfo(h, &info));
            EXPECT_EQ(info.size, 4);
        }
        EXPECT_TRUE(Close(h));
    }
}

TEST_F(PosixLayer, CreatedFilesAndFoldersHonourTheMask) {
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open(dir_.At("f").c_str(), OPEN_READ, &h));
    Close(h);
    // The mask 022 can take away only the write bits of group and others, so 0755 shows that the
    // execute bits were asked for, on a plain file as well as on a folder.
    EXPECT_EQ(TempDir::Mode(dir_.At("f")), 0755u);
    ASSERT_TRUE(CreateDirectory(dir_.At("d").c_str(), false, true));  // clear asked: ignored
    EXPECT_EQ(TempDir::Mode(dir_.At("d")), 0755u);
}

// A folder has its own error code here: 2, where a pipe or a device in place of a file is refused
// with 4 or a message of its own.
TEST_F(PosixLayer, OpeningADirectoryFailsWithCode2) {
    FileHandle* h = nullptr;
    EXPECT_FALSE(Open(dir_.path().c_str(), 0x1005, &h));
    EXPECT_EQ(GetErrorCode(), 2);
}

TEST_F(PosixLayer, ReadsAtEndOfFileAndZeroCounts) {
    dir_.Write("f", "hello");
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open(dir_.At("f").c_str(), 0x1005, &h));
    // The zero fill supplies the terminator that the string comparison below relies on, since Read
    // stores only the bytes of the file.
    char buf[16] = {};
    uint32_t n = sizeof buf;
    // The count goes in as the room available and comes back as the bytes read. From offset 2 of
    // "hello", 16 are asked for and 3 arrive; that is still a success, with code 7 telling that
    // the end was reached.
    EXPECT_TRUE(Read(h, buf, 2, &n, 0));
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(buf, "llo");
    EXPECT_EQ(GetErrorCode(), 7);

    // Takes away the 7 of the read before, which would otherwise hide whether the empty read sets
    // a code.
    SetErrorCode(0);
    n = 0;
    EXPECT_TRUE(Read(h, nullptr, 0, &n, 0));  // no system call, no error
    EXPECT_EQ(GetErrorCode(), 0);

    EXPECT_TRUE(ReadExactAtPosition(h, buf, 2));
    // A short read that Read reports as success must be a failure here: offset 4 of five bytes
    // leaves just the "o" where two bytes are wanted.
    EXPECT_FALSE(ReadExact(h, buf, 4, 2, 0));  // only one byte there

    const FileInfo* info = GetOpenFileInfo(h);
    EXPECT_EQ(info->size, 5);
    EXPECT_EQ(info->type, PATH_FILE);
    EXPECT_STREQ(info->name, h->path);
    Close(h);
}

TEST_F(PosixLayer, InfoAndTypesOfMissingPaths) {
    FileInfo info;
    info.type = 5;
    EXPECT_FALSE(GetPathInfo(dir_.At("missing").c_str(), &info));
    EXPECT_EQ(GetErrorCode(), 8);
    EXPECT_EQ(GetPathType(dir_.At("missing").c_str()), PATH_NONE);
    dir_.Write("f", "12345");
    // The same structure is filled for the file and then for the folder, so a field that the
    // second call failed to overwrite would show, such as isRegular staying 1.
    ASSERT_TRUE(GetPathInfo(dir_.At("f").c_str(), &info));
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.attributes, ATTRIBUTE_FILE);
    EXPECT_EQ(info.isRegular, 1);
    ASSERT_TRUE(GetPathInfo(dir_.path().c_str(), &info));
    EXPECT_EQ(info.type, PATH_DIRECTORY);
    EXPECT_EQ(info.attributes, ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(info.isRegular, 0);
}

TEST_F(PosixLayer, TimesKeepSixtyFourBits) {
    dir_.Write("f", "x");
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open(dir_.At("f").c_str(), 0x100A, &h));
    // 2200-01-01: past the 32-bit seconds range.
    const Time::Timestamp t = (7258118400LL - 946684800LL) * 1000000000LL;
    // The value counts nanoseconds from the start of 2000: 7258118400 - 946684800 = 6311433600
    // seconds, and times 10^9 that is about 6.3e18, still within a signed 64-bit number. It is a
    // whole number of seconds, so the file system's finer resolution does not matter to the exact
    // comparison.
    ASSERT_TRUE(SetModificationTime(h, t));
    Close(h);
    FileInfo info;
    ASSERT_TRUE(GetPathInfo(dir_.At("f").c_str(), &info));
    EXPECT_EQ(info.modificationTime, t);
}

TEST_F(PosixLayer, RootLengths) {
    // The length counts the separator after the root when there is one: "/volumes/Disk/" is 14
    // characters, while "/Volumes/Disk" ends without it at 13. The volumes prefix matches in
    // either case, and a leading backslash counts as a root like a slash.
    const std::pair<const char*, int> cases[] = {
        {"", 0}, {"a/b", 0}, {"/usr/bin", 1}, {"/volumes/Disk/x", 14}, {"/Volumes/Disk", 13},
        {"\\x", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(GetRootLength(c.first), c.second) << c.first;
}

TEST_F(PosixLayer, FullPathCollapse) {
    RecordingLayer cwd("cwd");
    // Answers the request itself and does not pass it down, so relative paths resolve against "/x"
    // wherever the test is run from.
    cwd.SetScript(FILEOP_GET_CURRENT_DIRECTORY, [](Layer**, OperationBlock* b) {
        std::strcpy(b->outBuffer, "/x");
        return true;
    });
    PushLayer(GetStackTop(), cwd.Table());
    // A ".." is collapsed where a separator follows it, but a trailing one stays, as in "/a/b/..".
    // A trailing "." goes and leaves its slash. Going above the root stops there, so "/../a"
    // becomes "/a".
    const std::pair<const char*, const char*> cases[] = {
        {"a/./b/../c/", "/x/a/c/"},
        {"/a/b/.", "/a/b/"},
        {"/a//b", "/a/b"},
        {"/a/b/..", "/a/b/.."},
        {"/a/b/../../c", "/c"},
        {"\\a\\b", "/a/b"},
        {"/../a", "/a"},
    };
    char out[1024];
    for (const auto& c : cases) {
        ASSERT_TRUE(GetFullPath(c.first, out, sizeof out, false)) << c.first;
        EXPECT_STREQ(out, c.second) << c.first;
    }
    // The size includes the terminator, so 4 leaves room for "/ab". Cutting the path is not
    // reported as a failure.
    EXPECT_TRUE(GetFullPath("/abcdef", out, 4, false));
    EXPECT_STREQ(out, "/ab");
    // "/x/aaaa/bbbb/../cccc" is 20 bytes; its collapsed form fits in 18.
    // Cut before collapsing it would come out as "/x/aaaa/c".
    ASSERT_TRUE(GetFullPath("aaaa/bbbb/../cccc", out, 18, false));
    EXPECT_STREQ(out, "/x/aaaa/cccc");
    // The table comes from the local RecordingLayer, so it has to leave the stack before that
    // object is destroyed.
    PopLayer(GetStackTop(), cwd.Table());
}

TEST_F(PosixLayer, FullPathOfARelativePathNeedsTheCurrentDirectory) {
    RecordingLayer cwd("cwd");
    // With the current directory unavailable a relative path has nothing to be joined to and must
    // fail, while an absolute path never needs the answer and must still work.
    cwd.Answer(FILEOP_GET_CURRENT_DIRECTORY, false);
    PushLayer(GetStackTop(), cwd.Table());
    char out[1024] = "unchanged";
    EXPECT_FALSE(GetFullPath("a/b", out, sizeof out, false));
    ASSERT_TRUE(GetFullPath("/a/b", out, sizeof out, false));
    EXPECT_STREQ(out, "/a/b");
    PopLayer(GetStackTop(), cwd.Table());
}

TEST_F(PosixLayer, FullPathResolvesLinks) {
    ASSERT_EQ(mkdir(dir_.At("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir_.At("real").c_str(), dir_.At("link").c_str()), 0);
    char real[1024];
    // The expected text is resolved as well, because the temporary directory may itself lie behind
    // a link.
    ASSERT_NE(realpath(dir_.At("real").c_str(), real), nullptr);
    char out[1024];
    // "new" does not exist, and realpath fails on a missing component. The existing folder before
    // it therefore has to be resolved and the missing name put back on the end.
    ASSERT_TRUE(GetFullPath(dir_.At("link/new").c_str(), out, sizeof out, true));
    EXPECT_EQ(std::string(out), std::string(real) + "/new");
}

TEST_F(PosixLayer, FreeSpaceOfNearestExistingAncestor) {
    const uint64_t here = GetFreeSpace(dir_.path().c_str());
    ASSERT_GT(here, 0u);
    // None of the three components exists, so the answer has to come from the temporary directory
    // above them.
    const uint64_t below = GetFreeSpace(dir_.At("missing/deeper/dir").c_str());
    const uint64_t slack = 256ull << 20;  // other processes write meanwhile
    // The values are unsigned, so the smaller is taken from the larger; the other way round the
    // difference would wrap to a huge number.
    EXPECT_LT(below > here ? below - here : here - below, slack);
    EXPECT_EQ(GetFreeSpace(""), 0u);
    // A missing relative name has no existing ancestor in its own text, and the current directory
    // is not used in its stead.
    EXPECT_EQ(GetFreeSpace("no-such-relative-name"), 0u);
}

TEST_F(PosixLayer, RecursiveCreateStopsAtAFile) {
    ASSERT_TRUE(CreateDirectoryRecursive(dir_.At("a/b/c").c_str(), true));
    EXPECT_TRUE(IsDirectory(dir_.At("a/b/c").c_str()));
    dir_.Write("a/file", "x");
    // "a/file" is a regular file, so nothing can be made below it, and the walk down the path has
    // to fail there.
    EXPECT_FALSE(CreateDirectoryRecursive(dir_.At("a/file/c").c_str(), true));
    EXPECT_EQ(GetErrorCode(), 8);
    // An existing file under the wanted name is an error, while an existing folder, on the next
    // line, already is what was asked for.
    EXPECT_FALSE(CreateDirectory(dir_.At("a/file").c_str(), false, false));
    EXPECT_TRUE(CreateDirectory(dir_.At("a/b").c_str(), false, false));  // exists: fine
}

// A run with root's rights that acts for a user makes folders only through
// root's links, and hands a new folder to the user only inside the user's
// own folder: the user's link in the shared folder that leads to one of
// root's makes nothing there, and a folder the run makes in root's stays
// root's.
TEST_F(PosixLayer, AnElevatedRunMakesAndHandsOverFoldersOnlyInTheUsersOwnTree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act for another user";
    constexpr uid_t kUser = 4242;
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string roots = dir_.MakeDirectory("roots");  // say /etc/systemd/system
    const std::string shared = dir_.MakeDirectory("Shared");
    // World-writable with the sticky bit, as /tmp is: other users may add entries here, which is
    // how a user's link can come to lie in a folder that root owns.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string users = dir_.MakeDirectory("Shared/Mine");
    ASSERT_EQ(chown(users.c_str(), kUser, kUser), 0);
    const std::string link = shared + "/Halcyra";
    ASSERT_EQ(symlink(roots.c_str(), link.c_str()), 0);
    // Changes the owner of the link itself; chown would follow it and give the user root's folder
    // instead. The link's owner is what sets this link apart from the one made next.
    ASSERT_EQ(lchown(link.c_str(), kUser, kUser), 0);
    // The opposite case: this link belongs to root and leads into the user's folder, so it may be
    // followed.
    const std::string rootsLink = dir_.At("rootslink");
    ASSERT_EQ(symlink(users.c_str(), rootsLink.c_str()), 0);

    ::Testing::ActingForUser elevated(kUser);
    // Both the recursive and the plain call have to refuse, since either could otherwise make the
    // folder at the far end of the link.
    EXPECT_FALSE(CreateDirectoryRecursive((link + "/ssh.service.d").c_str(), true));
    EXPECT_FALSE(CreateDirectory((link + "/ssh.service.d").c_str(), false, false));
    EXPECT_EQ(access((roots + "/ssh.service.d").c_str(), F_OK), -1) << "made through the user's link";

    ASSERT_TRUE(CreateDirectoryRecursive((roots + "/made/deeper").c_str(), true));
    // Two levels are missing here, and the owners are checked for both: handing over only the last
    // one would leave "Agent" with root.
    ASSERT_TRUE(CreateDirectoryRecursive((rootsLink + "/Agent/Agent.app").c_str(), true));
    const struct {
        std::string path;
        uid_t owner;
    } made[] = {{roots + "/made", 0}, {roots + "/made/deeper", 0}, {users + "/Agent", kUser},
                {users + "/Agent/Agent.app", kUser}};
    for (const auto& m : made) {
        struct stat st;
        // Uses lstat so that a link standing where the folder should be is seen as a link and
        // fails the check below.
        ASSERT_EQ(lstat(m.path.c_str(), &st), 0) << m.path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << m.path;
        EXPECT_EQ(st.st_uid, m.owner) << m.path;
    }
}

TEST_F(PosixLayer, MoveAndCopy) {
    dir_.Write("a", "AAA");
    dir_.Write("b", "BB");
    // Move has no overwrite option, so an existing destination is refused with code 8 and both
    // files keep their content. Copy without overwrite refuses the same situation with code 4.
    EXPECT_FALSE(Move(dir_.At("a").c_str(), dir_.At("b").c_str()));
    EXPECT_EQ(GetErrorCode(), 8);
    EXPECT_EQ(TempDir::Read(dir_.At("a")), "AAA");
    EXPECT_EQ(TempDir::Read(dir_.At("b")), "BB");
    EXPECT_TRUE(Move(dir_.At("a").c_str(), dir_.At("c").c_str()));
    EXPECT_EQ(TempDir::Read(dir_.At("c")), "AAA");

    EXPECT_FALSE(Copy(dir_.At("c").c_str(), dir_.At("b").c_str(), false));
    EXPECT_EQ(GetErrorCode(), 4);
    EXPECT_EQ(TempDir::Read(dir_.At("b")), "BB");
    EXPECT_TRUE(Copy(dir_.At("c").c_str(), dir_.At("b").c_str(), true));
    EXPECT_EQ(TempDir::Read(dir_.At("b")), "AAA");

    // With no bytes to transfer the copy still has to create its destination.
    dir_.Write("empty", "");
    EXPECT_TRUE(Copy(dir_.At("empty").c_str(), dir_.At("empty2").c_str(), false));
    EXPECT_TRUE(TempDir::Exists(dir_.At("empty2")));
    EXPECT_FALSE(Copy(dir_.At("missing").c_str(), dir_.At("x").c_str(), false));
    EXPECT_EQ(GetErrorCode(), 2);
}

TEST_F(PosixLayer, CopyFailsOnShortReadAndRemovesTheCopy) {
    dir_.Write("src", "0123456789");
    RecordingLayer shrink("shrink");
    shrink.SetScript(FILEOP_READ, [](Layer** self, OperationBlock* b) {
        // The halved count travels back in the same block, so a request for the 10 bytes would
        // return as a successful read of 5. Copy has to notice the shortage from the count, as no
        // error is raised.
        b->count /= 2;  // as if the file shrank under the copy
        return DispatchNext(self, b);
    });
    PushLayer(GetStackTop(), shrink.Table());
    EXPECT_FALSE(Copy(dir_.At("src").c_str(), dir_.At("dst").c_str(), false));
    EXPECT_FALSE(TempDir::Exists(dir_.At("dst")));
    PopLayer(GetStackTop(), shrink.Table());
}

TEST_F(PosixLayer, MoveAcrossDevices) {
    const std::string other = "/dev/shm";
    struct stat a, b;
    // A rename works only within one file system. If both paths share a device the move would
    // never reach its copying fallback, and the test would prove nothing.
    if (stat(other.c_str(), &b) != 0 || stat(dir_.path().c_str(), &a) != 0 || a.st_dev == b.st_dev ||
        access(other.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second writable device";
    // This directory is shared by the whole machine, so the process id keeps test runs at the same
    // time apart.
    const std::string dst = other + "/vx_move_" + std::to_string(getpid());
    dir_.Write("src", "payload", 0600);
    ASSERT_TRUE(Move(dir_.At("src").c_str(), dst.c_str()));
    EXPECT_EQ(TempDir::Read(dst), "payload");
    EXPECT_EQ(TempDir::Mode(dst), 0600u);  // the copy behind the move carries the mode
    EXPECT_FALSE(TempDir::Exists(dir_.At("src")));
    // The file lies outside the temporary directory, whose cleanup will not reach it.
    unlink(dst.c_str());
}

// The copy that a move across devices falls back to, called directly, so
// that it runs whatever devices this machine has.
TEST_F(PosixLayer, CopyCarriesTheSourcesMode) {
    struct Case {
        const char* name;
        mode_t source;
        mode_t mask;
        mode_t existing;  // 0: no destination before the copy
        mode_t copy;
    };
    // The expected mode is the source's mode without its set-id bits, whatever the mask: 0750
    // under mask 077 would be created as 0700 and must still end as 0750, while 04755 becomes
    // 0755. An existing 0644 destination is narrowed to 0600 too.
    const Case cases[] = {
        {"private file", 0600, 022, 0, 0600},
        {"bits the mask would take", 0750, 077, 0, 0750},
        {"set-id bits stay behind", 04755, 022, 0, 0755},
        {"overwritten destination narrowed", 0600, 022, 0644, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each row; the fixture restores the original mask at the end.
        umask(c.mask);
        const std::string from = dir_.Write("from", "secret", c.source);
        const std::string to = dir_.At("to");
        unlink(to.c_str());
        if (c.existing) dir_.Write("to", "old", c.existing);
        // Overwriting is allowed only in the row that has a destination beforehand, so the others
        // also go through the creating path.
        ASSERT_TRUE(Copy(from.c_str(), to.c_str(), c.existing != 0));
        EXPECT_EQ(TempDir::Read(to), "secret");
        EXPECT_EQ(TempDir::Mode(to), c.copy);
    }
}

// Made wider and narrowed afterwards, the copy could be opened by others
// while it is still empty and read once it is filled.
TEST_F(PosixLayer, CopyIsNeverCreatedWiderThanItsSource) {
    // Being static, it can be used by the lambda without a capture. The separate assignment clears
    // it when the test is repeated in one process.
    static mode_t s_created;
    s_created = 0;
    RecordingLayer watch("watch");
    watch.SetScript(FILEOP_OPEN, [](Layer** self, OperationBlock* b) {
        const bool ok = DispatchNext(self, b);
        // Runs when the open has returned but before Copy has the handle, so it sees the mode at
        // creation and not one corrected later. The write flag picks out the destination. If no
        // such open came by, the value would stay 0 and the final check would fail.
        if (ok && (b->flags & OPEN_WRITE)) s_created = TempDir::Mode(b->path);
        return ok;
    });
    PushLayer(GetStackTop(), watch.Table());
    const std::string from = dir_.Write("from", "secret", 0600);
    EXPECT_TRUE(Copy(from.c_str(), dir_.At("to").c_str(), false));
    PopLayer(GetStackTop(), watch.Table());
    EXPECT_EQ(s_created, 0600u);
}

TEST_F(PosixLayer, CopyOntoItselfIsRefused) {
    const std::string src = dir_.Write("src", "payload");
    ASSERT_EQ(link(src.c_str(), dir_.At("hard").c_str()), 0);
    ASSERT_EQ(symlink(src.c_str(), dir_.At("soft").c_str()), 0);
    std::string backslashed = src;
    // Only the last separator is changed, which gives a different text for the same file, as
    // backslashes are taken as separators.
    backslashed[backslashed.rfind('/')] = '\\';
    // The four names reach the same file by equal text, hard link, symbolic link and other
    // spelling. Comparing paths would miss the hard link, and truncating the destination would
    // then destroy the source.
    for (const std::string& to : {src, dir_.At("hard"), dir_.At("soft"), backslashed}) {
        for (const bool overwrite : {true, false}) {
            SCOPED_TRACE(to + (overwrite ? " overwrite" : ""));
            SetErrorCode(0);
            EXPECT_FALSE(Copy(src.c_str(), to.c_str(), overwrite));
            // Code 8 is expected without overwrite too, where an existing destination would
            // otherwise give 4, so the check for the same file has to come before the one for
            // existence.
            EXPECT_EQ(GetErrorCode(), 8);
            EXPECT_EQ(TempDir::Read(src), "payload");
        }
    }
    EXPECT_EQ(LastMessage(), "Posix Copy - Source and destination are the same file - " + src);
    // Cleaning up after the refused copy may not remove the destination name, since it was there
    // before.
    EXPECT_TRUE(TempDir::Exists(dir_.At("hard")));
    EXPECT_TRUE(TempDir::Exists(dir_.At("soft")));
}

// Opens the far side of a pipe if the code under test is still stuck in
// its open after a bound, so that a fault fails the test instead of
// hanging it; `Rescued` tells whether that was needed.
class PipeRescue {
public:
    explicit PipeRescue(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
    // A std::thread that is still joinable ends the program when destroyed, so the thread is
    // joined even if the test leaves early.
    ~PipeRescue() { Finish(); }
    // Joins the thread first; after that nothing else writes the flag, and it can be read without
    // the mutex.
    bool Rescued() {
        Finish();
        return rescued_;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            // A wakeup without a notice just starts another five-second wait. The flag is looked
            // at again after a timeout because Finish may have set it at that moment, and that is
            // not a rescue. The loop goes on after a rescue, so a later blocked open is freed as
            // well.
            if (cv_.wait_for(lock, std::chrono::seconds(5)) == std::cv_status::timeout && !done_) {
                rescued_ = true;
                // A reader frees a blocked writer and a writer a blocked reader.
                for (const int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK}) {
                    // Non-blocking, so that the rescuer cannot get stuck on the pipe itself.
                    // Opening for writing this way fails when there is no reader, hence the test
                    // of the descriptor.
                    const int fd = open(path_.c_str(), flags | O_CLOEXEC);
                    if (fd >= 0) close(fd);
                }
            }
        }
    }
    // May be called twice, by Rescued and then by the destructor: the second call finds nothing to
    // join. The flag is set under the mutex so that the thread cannot miss it between its check
    // and its wait, and the lock is released before the join, which would otherwise deadlock.
    void Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::string path_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool rescued_ = false;
    // Declared last because members are initialised in this order: the thread starts running at
    // once and uses the path, mutex, condition and flags above.
    std::thread thread_;
};

// A pipe (or a device) where a file is expected is refused at once, by
// every request that opens the path.
TEST_F(PosixLayer, APipeInPlaceOfAFileIsRefusedAtOnce) {
    const std::string pipe = dir_.At("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char* name;
        uint32_t flags;
    };
    for (const Case& c : {Case{"read", 0x1005}, Case{"read, create", OPEN_READ},
                          Case{"write, truncate", 0x402}, Case{"read and write", 0x100A}}) {
        SCOPED_TRACE(c.name);
        // Has to exist before the open, which on a pipe without a partner could block this thread
        // for good.
        PipeRescue rescue(pipe);
        FileHandle* h = nullptr;
        SetErrorCode(0);
        EXPECT_FALSE(Open(pipe.c_str(), c.flags, &h));
        if (h) Close(h);
        EXPECT_EQ(GetErrorCode(), 4);
        EXPECT_FALSE(rescue.Rescued());
    }
    {
        PipeRescue rescue(pipe);
        SetErrorCode(0);
        EXPECT_FALSE(IsReadOnly(pipe.c_str()));  // not a file, so not a read-only one
        EXPECT_EQ(GetErrorCode(), 8);
        EXPECT_FALSE(Copy(pipe.c_str(), dir_.At("copy").c_str(), false));
        EXPECT_FALSE(TempDir::Exists(dir_.At("copy")));
        EXPECT_FALSE(rescue.Rescued());
    }
    FileHandle* h = nullptr;
    // A device opens without waiting for a partner, so this refusal rests on the file type alone.
    EXPECT_FALSE(Open("/dev/null", 0x1005, &h));
    EXPECT_EQ(LastMessage(), "Posix Open - Not a regular file - /dev/null");
    // A regular file comes back blocking, as every reader expects: one that
    // was there, and one each creating open makes itself.
    dir_.Write("f", "x");
    ASSERT_TRUE(Open(dir_.At("f").c_str(), 0x100A, &h));
    EXPECT_EQ(fcntl(h->descriptor, F_GETFL) & O_NONBLOCK, 0);
    Close(h);
    for (const uint32_t flags : {uint32_t{OPEN_READ}, uint32_t{0x402}, uint32_t{0xC03}}) {
        SCOPED_TRACE(flags);
        const std::string made = dir_.At("made");
        unlink(made.c_str());
        h = nullptr;
        ASSERT_TRUE(Open(made.c_str(), flags, &h));
        EXPECT_EQ(fcntl(h->descriptor, F_GETFL) & O_NONBLOCK, 0);
        struct stat st;
        // Asks the descriptor rather than the path, so it is the opened object itself that is
        // shown to be a regular file.
        ASSERT_EQ(fstat(h->descriptor, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        Close(h);
    }
}

TEST_F(PosixLayer, PermissionsNeverOpenToOthers) {
    dir_.Write("f", "x");
    chmod(dir_.At("f").c_str(), 0444);
    ASSERT_TRUE(SetPermissions(dir_.At("f").c_str(), ATTRIBUTE_FILE));
    // 0664 gives others reading but not writing. The group's write bit is there despite the mask
    // 022, which applies when files are created and not when their mode is changed.
    EXPECT_EQ(TempDir::Mode(dir_.At("f")), 0664u);
    ASSERT_TRUE(SetPermissions(dir_.At("f").c_str(), ATTRIBUTE_READ_ONLY));
    EXPECT_EQ(TempDir::Mode(dir_.At("f")), 0444u);
    EXPECT_FALSE(SetPermissions(dir_.At("missing").c_str(), ATTRIBUTE_FILE));
}

TEST_F(PosixLayer, PreallocateFallsBackToZeroFill) {
    const bool root = geteuid() == 0;
    const std::string p = dir_.At("big");
    PreallocateRequest r;
    InitPreallocateRequest(&r);
    r.size = 2500000;
    SetErrorCode(0);
    // Without a handle the fast way just declines and leaves the error code alone, so that it does
    // not spoil the result of a fallback.
    EXPECT_FALSE(PreallocateFast(nullptr, &r));
    EXPECT_EQ(GetErrorCode(), 0);
    // A normal user cannot preallocate fast and falls back to zero fill.
    ASSERT_TRUE(Preallocate(p.c_str(), OPEN_PREALLOCATE_FAST | OPEN_PREALLOCATE_SLOW | 0x403, &r));
    // The status tells which way was taken: 4 for the fast one, 3 for the zero fill.
    EXPECT_EQ(r.status, root ? 4 : 3);
    // 2500000 is not a multiple of 4096, so a fill in whole blocks would give a wrong size. Both
    // ways have to read back as zeros.
    EXPECT_EQ(TempDir::Read(p), std::string(2500000, '\0'));

    r.size = 10;  // shrinking truncates
    ASSERT_TRUE(Preallocate(p.c_str(), OPEN_PREALLOCATE_SLOW | 0x1003, &r));
    EXPECT_EQ(TempDir::Read(p).size(), 10u);

    r.size = 3000000;
    // A progress function that returns false cancels the fill. Growing from 10 to 3000000 bytes
    // gives it something to stop, and the status becomes 5.
    r.progress = [](int64_t, void*) { return false; };
    EXPECT_FALSE(Preallocate(p.c_str(), OPEN_PREALLOCATE_SLOW | 0x1003, &r));
    EXPECT_EQ(r.status, 5);
    EXPECT_FALSE(Preallocate(p.c_str(), 0x1003, &r));
}

// A size read from a manifest must never fill the disk: a claim that
// would leave less than the program's free-space floor (whole blocks
// counted) fails at once with "no space" and writes nothing, whichever way
// it would have been made, so a claim just under the free space of a small
// volume fails too. Where the free space cannot be read nothing is claimed.
TEST_F(PosixLayer, PreallocationLeavesTheFreeSpaceFloorAndFailsClosed) {
    // Mounting the two volumes needs a separate mount namespace. Outside one, this run only hands
    // over and returns; the part below is reached only inside.
    if (!::Testing::InOwnMountNamespace()) {
        RUN_IN_OWN_MOUNT_NAMESPACE();
        return;
    }
    constexpr uint32_t kFast = OPEN_PREALLOCATE_FAST | 0x403, kSlow = OPEN_PREALLOCATE_SLOW | 0x403;
    ::Testing::SmallVolume small(dir_.At("small"), 64000000);
    ::Testing::SmallVolume roomy(dir_.At("roomy"), kMinimumFreeBytes + (8 << 20));
    ASSERT_TRUE(small.Mounted());
    ASSERT_TRUE(roomy.Mounted());
    const int64_t block = 4096;  // tmpfs counts pages
    // Rounded down to whole blocks, as 10000 would become 8192. A file of this size then uses
    // exactly its blocks and keeps the floor, while one byte more takes another whole block and
    // goes below it.
    const int64_t room = (static_cast<int64_t>(::Testing::FreeBytes(roomy.Path())) - kMinimumFreeBytes) / block * block;
    ASSERT_GT(room, 0);
    struct Case {
        const char* name;
        const ::Testing::SmallVolume& volume;
        uint32_t flags;
        int64_t size;
        bool fits;
    };
    // The mebibyte on the small volume would physically fit in its 64000000 bytes, so it is the
    // floor alone that refuses it.
    const Case cases[] = {
        {"fast, else slow: a gibibyte", roomy, kFast | kSlow, int64_t{1} << 30, false},
        {"slow only: a gibibyte", roomy, kSlow, int64_t{1} << 30, false},
        {"fast only: a gibibyte", roomy, kFast, int64_t{1} << 30, false},
        {"fast, else slow: what fits", roomy, kFast | kSlow, 256 << 10, true},
        {"63 MiB on 64 MB, fast", small, kFast, int64_t{63} << 20, false},
        {"63 MiB on 64 MB, slow", small, kSlow, int64_t{63} << 20, false},
        {"a mebibyte on 64 MB", small, kFast | kSlow, int64_t{1} << 20, false},
        {"up to the floor, fast", roomy, kFast, room, true},
        {"up to the floor, slow", roomy, kSlow, room, true},
        {"a byte past the floor, fast", roomy, kFast, room + 1, false},
        {"a byte past the floor, slow", roomy, kSlow, room + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = c.volume.Path() + "/package";
        ::unlink(p.c_str());
        // Measured after the unlink, when the blocks of the previous row's file have been given
        // back.
        const uint64_t freeBefore = ::Testing::FreeBytes(c.volume.Path());
        PreallocateRequest r;
        InitPreallocateRequest(&r);
        r.size = c.size;
        SetErrorCode(0);
        EXPECT_EQ(Preallocate(p.c_str(), c.flags, &r), c.fits);
        struct stat st {};
        // The file has to exist after a refusal too: opening creates it, and only the claim for
        // space fails, which leaves it empty.
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        if (c.fits) {
            EXPECT_EQ(st.st_size, c.size);
            EXPECT_GE(::Testing::FreeBytes(c.volume.Path()), static_cast<uint64_t>(kMinimumFreeBytes));
        } else {
            EXPECT_EQ(GetErrorCode(), 11);
            EXPECT_EQ(st.st_size, 0) << "nothing is claimed";
            EXPECT_EQ(::Testing::FreeBytes(c.volume.Path()), freeBefore) << "nothing is written";
        }
        ::unlink(p.c_str());
    }

    // A handle whose volume cannot be asked: no descriptor, no path.
    FileHandle unknown;
    PreallocateRequest r;
    InitPreallocateRequest(&r);
    r.size = 4096;
    SetErrorCode(0);
    EXPECT_FALSE(PreallocateSlow(&unknown, &r));
    // Codes from the system are reported with 100 added, which keeps them apart from the program's
    // own, such as the 11 for no space above.
    EXPECT_EQ(GetErrorCode(), EBADF + 100) << "the reason, not a full disk";
    EXPECT_EQ(r.status, 1) << "nothing was written";
}

TEST_F(PosixLayer, LockSwitchMakesWritersExclusive) {
    const std::string p = dir_.At("lock");
    // The switch stays set beyond this test, so the earlier value is kept and put back at the end.
    const bool before = SetPosixLockSwitch(true);
    FileHandle* first = nullptr;
    ASSERT_TRUE(Open(p.c_str(), 0x403, &first));
    ASSERT_TRUE(WriteBytes(first, "data", 4));
    FileHandle* second = nullptr;
    // flock locks belong to the open file description, so a second open
    // conflicts even within one process; the held file is not truncated.
    EXPECT_FALSE(Open(p.c_str(), 0x402, &second));
    EXPECT_EQ(GetErrorCode(), 4);
    // The same flags empty an existing file in the open table, so this shows that the lock is
    // taken before anything is truncated.
    EXPECT_EQ(TempDir::Read(p), "data");
    EXPECT_TRUE(Open(p.c_str(), 0x1005, &second));  // readers never lock
    Close(second);
    Close(first);
    SetPosixLockSwitch(before);
}

TEST_F(PosixLayer, DirectoryWalkReportsLinksAsAsked) {
    ASSERT_EQ(mkdir(dir_.At("sub").c_str(), 0700), 0);
    dir_.Write(".hidden", "x");
    ASSERT_EQ(symlink(dir_.At("sub").c_str(), dir_.At("dirlink").c_str()), 0);
    ASSERT_EQ(symlink(dir_.At("gone").c_str(), dir_.At("dangling").c_str()), 0);
    using Seen = std::vector<std::pair<std::string, int>>;
    // Collects the entries of one walk. They are sorted because a directory has no defined order,
    // and the entries "." and ".." must not appear among them.
    auto walk = [&](bool noFollow) {
        Seen seen;
        EXPECT_TRUE(EnumerateDirectory(
            dir_.path().c_str(), &seen,
            [](const EnumerateEntry* e) {
                static_cast<Seen*>(e->userData)->emplace_back(e->name, e->isDirectory);
                return true;
            },
            noFollow));
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    // When links are followed, the one to a folder counts as a folder and the dangling one, with
    // nothing to describe, is left out. Without following, both are reported as non-folders.
    EXPECT_EQ(walk(false), (Seen{{".hidden", 0}, {"dirlink", 1}, {"sub", 1}}));
    EXPECT_EQ(walk(true), (Seen{{".hidden", 0}, {"dangling", 0}, {"dirlink", 0}, {"sub", 1}}));
    // A callback that returns false stops the walk, and the caller sees that as a failure of the
    // whole call.
    EXPECT_FALSE(EnumerateDirectory(
        dir_.path().c_str(), nullptr, [](const EnumerateEntry*) { return false; }, true));
    EXPECT_FALSE(EnumerateDirectory(dir_.At("missing").c_str(), nullptr,
                                    [](const EnumerateEntry*) { return true; }, true));
}

TEST_F(PosixLayer, WriteCountsAndEndOfFile) {
    FileHandle* h = nullptr;
    ASSERT_TRUE(Open(dir_.At("w").c_str(), 0x403, &h));
    uint32_t n = 6;
    ASSERT_TRUE(Write(h, "abcdef", 0, &n, 0));
    EXPECT_EQ(n, 6u);
    // Cutting six bytes to four also moves the position to the new end, and the information of the
    // open handle has to follow.
    ASSERT_TRUE(SetEndOfFile(h, 4, 0));
    int64_t pos = -1;
    ASSERT_TRUE(GetPosition(h, &pos));
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(GetOpenFileInfo(h)->size, 4);
    // The position and the end of the file are both 4 here, so a move of -2 leads to 2.
    ASSERT_TRUE(SetPosition(h, -2, 2));
    ASSERT_TRUE(GetPosition(h, &pos));
    EXPECT_EQ(pos, 2);
    EXPECT_TRUE(Flush(h));
    Close(h);
    EXPECT_EQ(TempDir::Read(dir_.At("w")), "abcd");
}

TEST_F(PosixLayer, SmallAnswers) {
    EXPECT_TRUE(IsAbsolute("/a"));
    EXPECT_TRUE(IsAbsolute("\\a"));
    EXPECT_FALSE(IsAbsolute("a"));
    EXPECT_FALSE(VolumeSupportsSparse("/"));
    OperationBlock b;
    // A reserved operation is passed straight to the stack to show that the bottom answers an
    // unsupported request with a failure and code 9.
    b.op = FILEOP_RESERVED;
    Layer* top = nullptr;
    AcquireStack(&top);
    EXPECT_FALSE(Dispatch(&top, &b));
    EXPECT_EQ(GetErrorCode(), 9);
    // Gives back what AcquireStack took; the two have to stay paired.
    ReleaseLayer(top);
    dir_.Write("ro", "x");
    chmod(dir_.At("ro").c_str(), 0444);
    // Root may write to the file in spite of its mode 0444, so the answer is only predictable for
    // other users.
    if (geteuid() != 0) {
        EXPECT_TRUE(IsReadOnly(dir_.At("ro").c_str()));
    }
    dir_.Write("rw", "x");
    EXPECT_FALSE(IsReadOnly(dir_.At("rw").c_str()));
    char cwd[1024];
    ASSERT_TRUE(GetCurrentDirectory(cwd, sizeof cwd));
    // A size of zero leaves no room even for the terminator, so the call has to fail.
    EXPECT_FALSE(GetCurrentDirectory(cwd, 0));
}

}  // namespace
}  // namespace File
}  // namespace Valdrex
