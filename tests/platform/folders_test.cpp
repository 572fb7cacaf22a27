/*
 * Checks where the platform code places the standard folders and on what terms it hands them out.
 * FolderPathIn and UserDirFromFile turn given values and text into paths, so their tables need no
 * real folders. FindFolder works on the disk, below a temporary root that the fixture sets and
 * clears: it creates a folder on request and checks what is already there. The shared folder gets
 * the closest look, since its owner decides whether it may be used; the tests that give files away
 * run only as root.
 */
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace {

using Platform::Folder;

TEST(Folders, PathsFollowTheXdgRules) {
    Platform::FolderEnvironment bare;
    bare.home = "/home/ann";
    bare.sharedUserData = "/var/tmp/Shared";
    Platform::FolderEnvironment xdg = bare;
    xdg.xdgDataHome = "/x/data";
    xdg.xdgCacheHome = "/x/cache";
    xdg.xdgConfigHome = "/x/config";
    xdg.xdgRuntimeDir = "/run/user/1000";
    xdg.tmpDir = "/x/tmp";
    xdg.desktopDir = "/home/ann/Schreibtisch";
    xdg.documentsDir = "/home/ann/Dokumente";
    Platform::FolderEnvironment relative = bare;  // relative values count as unset
    relative.xdgDataHome = "data";
    relative.xdgConfigHome = "config";
    relative.tmpDir = "tmp";
    relative.sharedUserData = "Shared";
    // Leaves the fields at their defaults: without a home the folders based on it have no path,
    // while the temporary folder still falls back to /tmp.
    Platform::FolderEnvironment homeless;

    const struct {
        // Holds a reference, so the environments above must live as long as the table.
        const Platform::FolderEnvironment& env;
        Folder folder;
        const char* path;
    } cases[] = {
        {bare, Folder::Home, "/home/ann"},
        {bare, Folder::ApplicationSupport, "/home/ann/.local/share"},
        {bare, Folder::Caches, "/home/ann/.cache"},
        {bare, Folder::Preferences, "/home/ann/.config"},
        {bare, Folder::TemporaryItems, "/tmp"},
        {bare, Folder::ChewableItems, "/tmp"},
        {bare, Folder::Desktop, "/home/ann/Desktop"},
        {bare, Folder::Documents, "/home/ann/Documents"},
        {bare, Folder::Fonts, "/home/ann/.local/share/fonts"},
        {bare, Folder::SharedUserData, "/var/tmp/Shared"},
        {xdg, Folder::ApplicationSupport, "/x/data"},
        {xdg, Folder::Caches, "/x/cache"},
        {xdg, Folder::Preferences, "/x/config"},
        {xdg, Folder::TemporaryItems, "/x/tmp"},
        {xdg, Folder::ChewableItems, "/run/user/1000"},
        {xdg, Folder::Desktop, "/home/ann/Schreibtisch"},
        {xdg, Folder::Documents, "/home/ann/Dokumente"},
        {xdg, Folder::Fonts, "/x/data/fonts"},
        {relative, Folder::ApplicationSupport, "/home/ann/.local/share"},
        {relative, Folder::Preferences, "/home/ann/.config"},
        {relative, Folder::TemporaryItems, "/tmp"},
        {relative, Folder::SharedUserData, ""},
        {homeless, Folder::Home, ""},
        {homeless, Folder::Preferences, ""},
        {homeless, Folder::Desktop, ""},
        {homeless, Folder::TemporaryItems, "/tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::FolderPathIn(c.folder, c.env), c.path) << static_cast<int>(c.folder) << " " << c.path;
    }
}

TEST(Folders, UserDirsFile) {
    // The entries test one rule each: leading blanks are allowed, a trailing slash is dropped, a
    // relative path counts as unset, and $HOMEX is not $HOME followed by X. XDG_DESKTOP_DIRX comes
    // last, so a search that matched only the start of the key and let later lines win would give
    // /wrong.
    const std::string file =
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        "  XDG_DOCUMENTS_DIR=\"/data/docs/\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"
        "XDG_MUSIC_DIR=\"relative\"\n"
        "XDG_PICTURES_DIR=\"$HOMEX/p\"\n"
        "XDG_DESKTOP_DIRX=\"/wrong\"\n";
    const struct {
        const char* key;
        const char* home;
        const char* path;
    } cases[] = {
        {"XDG_DESKTOP_DIR", "/home/ann", "/home/ann/Schreibtisch"},
        {"XDG_DESKTOP_DIR", "", ""},
        {"XDG_DOCUMENTS_DIR", "/home/ann", "/data/docs"},
        {"XDG_DOWNLOAD_DIR", "/home/ann", ""},  // the home itself means unset
        {"XDG_MUSIC_DIR", "/home/ann", ""},
        {"XDG_PICTURES_DIR", "/home/ann", ""},
        {"XDG_VIDEOS_DIR", "/home/ann", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Platform::UserDirFromFile(file, c.key, c.home), c.path) << c.key;
}

class FolderRoot : public ::testing::Test {
protected:
    void SetUp() override { Platform::SetFolderRootForTests(dir_.path()); }
    void TearDown() override { Platform::SetFolderRootForTests(""); }
    Testing::TempDir dir_;
};

TEST_F(FolderRoot, EveryFolderLiesBelowTheRootAndIsCreated) {
    const Folder all[] = {Folder::Home,          Folder::ApplicationSupport, Folder::Caches,
                          Folder::Preferences,   Folder::TemporaryItems,     Folder::ChewableItems,
                          Folder::Desktop,       Folder::Documents,          Folder::Fonts,
                          Folder::SharedUserData};
    for (Folder f : all) {
        std::string path;
        std::string error;
        ASSERT_TRUE(Platform::FindFolder(f, true, &path, &error)) << static_cast<int>(f) << ": " << error;
        // The added slash rules out the root itself and a neighbour whose name only begins like
        // it, such as /tmp/ab for the root /tmp/a.
        EXPECT_EQ(path.compare(0, dir_.path().size() + 1, dir_.path() + "/"), 0) << path;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    std::string prefs;
    // The loop above has created the folder, so create can be false here; null is passed for the
    // unwanted error text.
    ASSERT_TRUE(Platform::FindFolder(Folder::Preferences, false, &prefs, nullptr));
    EXPECT_EQ(prefs, dir_.path() + "/home/.config");
    struct stat st {};
    ASSERT_EQ(stat(prefs.c_str(), &st), 0);
    // 077 covers the rights of group and others: 0700 & 077 is 0, while 0755 would give 055.
    EXPECT_EQ(st.st_mode & 077, 0u);  // private to the user
}

TEST_F(FolderRoot, SharedFolderIsStickyAndWorldWritable) {
    std::string path;
    std::string error;
    EXPECT_FALSE(Platform::FindFolder(Folder::SharedUserData, false, &path, &error));  // not yet there
    ASSERT_TRUE(Platform::FindFolder(Folder::SharedUserData, true, &path, &error)) << error;
    EXPECT_EQ(path, dir_.path() + "/Shared");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 07777 includes the sticky bit, which keeps users from deleting each other's files.
    // The umask must not narrow the mode: mkdir alone under umask 022 would leave 01755.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_TRUE(Platform::FindFolder(Folder::SharedUserData, false, &path, &error)) << error;
}

TEST_F(FolderRoot, SharedPathThatIsAFileFails) {
    dir_.Write("Shared", "not a folder");
    std::string path = "kept";
    std::string error;
    // Even with create set, the file is not accepted as the folder, and the caller's path keeps
    // its old value.
    EXPECT_FALSE(Platform::FindFolder(Folder::SharedUserData, true, &path, &error));
    EXPECT_EQ(path, "kept");
    EXPECT_NE(error.find("not a folder"), std::string::npos);
}

// Anyone can plant a link in the world-writable place the shared folder
// lies in; pointing it at a folder we own must not make that folder shared.
TEST_F(FolderRoot, SharedPathThatIsAnotherUsersLinkFails) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a link away needs root";
    ASSERT_EQ(mkdir((dir_.path() + "/ours").c_str(), 0700), 0);
    const std::string link = dir_.path() + "/Shared";
    ASSERT_EQ(symlink((dir_.path() + "/ours").c_str(), link.c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and change the folder
    // instead.
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    for (bool create : {false, true}) {
        std::string path = "kept";
        std::string error;
        EXPECT_FALSE(Platform::FindFolder(Folder::SharedUserData, create, &path, &error));
        EXPECT_EQ(path, "kept");
        EXPECT_NE(error.find("another user"), std::string::npos) << error;
    }
    // A link of our own is the administrator's choice and stays accepted.
    ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
    std::string path;
    std::string error;
    EXPECT_TRUE(Platform::FindFolder(Folder::SharedUserData, false, &path, &error)) << error;
}

// An ordinary user's first copy makes the shared folder before it restarts
// with administrator rights; the elevated copy acts for that user, so the
// folder is theirs to use, and still nobody else's.
TEST_F(FolderRoot, TheElevatedCopyTakesTheSharedFolderOfTheUserItActsFor) {
    if (geteuid() != 0) GTEST_SKIP() << "an elevated copy runs as root";
    const std::string shared = dir_.path() + "/Shared";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    const char* saved = std::getenv("PKEXEC_UID");
    // Copied at once, because the setenv calls below may overwrite the text that getenv points to.
    // Afterwards the pointer serves only as a flag for whether the variable was set.
    const std::string savedText = saved != nullptr ? saved : "";
    // The folder may belong to root or to the user in PKEXEC_UID, so owners 65534 and 0 pass for
    // user 65534 and 12345 does not. Without the variable, 65534 is a stranger too.
    const struct {
        const char* invoking;  // PKEXEC_UID; null: a root run that acts for nobody else
        uid_t owner;
        bool taken;
    } cases[] = {
        {"65534", 65534, true},
        {"65534", 0, true},
        {"65534", 12345, false},
        {nullptr, 65534, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.invoking != nullptr ? c.invoking : "nobody else") + ", owner " +
                     std::to_string(c.owner));
        c.invoking != nullptr ? setenv("PKEXEC_UID", c.invoking, 1) : unsetenv("PKEXEC_UID");
        ASSERT_EQ(chown(shared.c_str(), c.owner, c.owner), 0);
        std::string path;
        std::string error;
        EXPECT_EQ(Platform::FindFolder(Folder::SharedUserData, false, &path, &error), c.taken) << error;
        if (!c.taken) {
            EXPECT_NE(error.find("another user"), std::string::npos) << error;
        }
    }
    // Removes the variable if it was not there before, since an empty value is not the same as
    // none.
    saved != nullptr ? setenv("PKEXEC_UID", savedText.c_str(), 1) : unsetenv("PKEXEC_UID");
}

TEST_F(FolderRoot, FolderBlockedByAFileFails) {
    // An empty file stands where the folder should go, inside a home that already exists, so only
    // the last step of the path is blocked.
    dir_.Write("home/.cache", "");
    std::string path;
    std::string error;
    EXPECT_FALSE(Platform::FindFolder(Folder::Caches, true, &path, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
