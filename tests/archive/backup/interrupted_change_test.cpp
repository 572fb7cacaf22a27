// The write-cache backup through the real writer: an archive change killed
// at chosen points is rolled back at the next opening; a normal close
// leaves no backup behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/api/file_read.h"
#include "archive/backup/write_cache_backup.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/write/file_create.h"
#include "archive/write/file_delete.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOpenWrite = 0x810;  // writable, tables loaded
constexpr uint32_t kOpenRead = 0x800;

Bytes Pattern(std::size_t n, uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return out;
}

Bytes ReadBytes(const std::string& path) {
    const std::string text = Testing::TempDir::Read(path);
    return Bytes(text.begin(), text.end());
}

bool AddFile(HVARCHIVE archive, const char* name, const Bytes& data, uint32_t flags) {
    HVFILE file = nullptr;
    if (!VFileCreateFile(archive, name, static_cast<uint32_t>(data.size()), flags, &file)) return false;
    const bool ok = VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()));
    VFileCloseFile(file);
    return ok;
}

Bytes Load(HVARCHIVE archive, const char* name) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (!VFileLoadFile(archive, name, &buffer, &size, 0, 0)) return {};
    Bytes out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    VFileUnloadFile(buffer);
    return out;
}

// Where the child stops the change with SIGKILL.
enum KillPoint {
    KILL_AFTER_CREATE,   // prepared (magic zeroed, backup made), nothing written
    KILL_AFTER_WRITE,    // the new file's data written behind the old end
    KILL_AFTER_CLOSE,    // the new file committed
    KILL_AFTER_REPLACE,  // an existing file replaced by a longer one as well
};

class InterruptedChange : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.At("data.vlq");
        backup_ = path_ + ".writeCacheBackup";
        MakeOriginal(0);
    }

    // The archive before the change; with user data its header stands
    // further into the file.
    void MakeOriginal(int32_t userData) {
        std::remove(path_.c_str());
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path_.c_str(), 0, userData, &archive, nullptr));
        EXPECT_TRUE(Testing::TempDir::Exists(backup_)) << "made when the archive was created";
        ASSERT_TRUE(AddFile(archive, "a.txt", Pattern(5000, 1), 0));
        ASSERT_TRUE(AddFile(archive, "dir\\b.bin", Pattern(70000, 2), 0));
        ASSERT_TRUE(VFileCloseArchive(archive));
        ASSERT_FALSE(Testing::TempDir::Exists(backup_)) << "a normal close deletes the backup";
        original_ = ReadBytes(path_);
    }

    // The change, in a child killed at `point`.
    void ChangeAndDie(KillPoint point) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            HVARCHIVE archive = 0;
            if (!VFileOpenArchive(path_.c_str(), 0, kOpenWrite, &archive)) ::_exit(3);
            HVFILE file = nullptr;
            const Bytes added = Pattern(30000, 3);
            if (!VFileCreateFile(archive, "c.dat", static_cast<uint32_t>(added.size()), 0, &file)) ::_exit(4);
            if (point == KILL_AFTER_CREATE) ::raise(SIGKILL);
            if (!VFileWriteFile(file, added.data(), static_cast<uint32_t>(added.size()))) ::_exit(5);
            if (point == KILL_AFTER_WRITE) ::raise(SIGKILL);
            VFileCloseFile(file);
            if (point == KILL_AFTER_CLOSE) ::raise(SIGKILL);
            if (!AddFile(archive, "a.txt", Pattern(9000, 4), 1)) ::_exit(6);
            ::raise(SIGKILL);
            ::_exit(7);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with status " << status;
    }

    Testing::TempDir dir_;
    std::string path_;
    std::string backup_;
    Bytes original_;
};

TEST_F(InterruptedChange, AChangeKilledAtAnyPointIsRolledBackAtTheNextOpening) {
    for (KillPoint point : {KILL_AFTER_CREATE, KILL_AFTER_WRITE, KILL_AFTER_CLOSE, KILL_AFTER_REPLACE}) {
        SCOPED_TRACE(point);
        ChangeAndDie(point);
        ASSERT_TRUE(Testing::TempDir::Exists(backup_));
        ASSERT_NE(ReadBytes(path_), original_) << "the change reached the disk";
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kOpenRead, &archive)) << VFileGetLastError();
        EXPECT_FALSE(Testing::TempDir::Exists(backup_)) << "the opening consumes the backup";
        EXPECT_EQ(Load(archive, "a.txt"), Pattern(5000, 1));
        EXPECT_EQ(Load(archive, "dir\\b.bin"), Pattern(70000, 2));
        EXPECT_TRUE(Load(archive, "c.dat").empty());
        EXPECT_TRUE(VFileCloseArchive(archive));
        EXPECT_EQ(ReadBytes(path_), original_) << "every byte as before the change";
    }
}

TEST_F(InterruptedChange, AnArchiveBehindUserDataIsRolledBackToo) {
    MakeOriginal(100);
    ChangeAndDie(KILL_AFTER_CLOSE);
    ASSERT_TRUE(Testing::TempDir::Exists(backup_));
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kOpenRead, &archive)) << VFileGetLastError();
    EXPECT_EQ(Load(archive, "dir\\b.bin"), Pattern(70000, 2));
    EXPECT_TRUE(VFileCloseArchive(archive));
    EXPECT_EQ(ReadBytes(path_), original_);
}

TEST_F(InterruptedChange, ANormalCloseKeepsTheChangeAndLeavesNoBackup) {
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kOpenWrite, &archive));
    EXPECT_FALSE(Testing::TempDir::Exists(backup_)) << "opening alone changes nothing";
    ASSERT_TRUE(AddFile(archive, "c.dat", Pattern(30000, 3), 0));
    EXPECT_TRUE(Testing::TempDir::Exists(backup_)) << "made before the first change";
    ASSERT_TRUE(VFileCloseArchive(archive));
    EXPECT_FALSE(Testing::TempDir::Exists(backup_));
    ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kOpenRead, &archive));
    EXPECT_EQ(Load(archive, "c.dat"), Pattern(30000, 3));
    EXPECT_EQ(Load(archive, "a.txt"), Pattern(5000, 1));
    EXPECT_TRUE(VFileCloseArchive(archive));
}

// Discarded changes are not written: the backup stays and the next opening
// rolls the archive back.
TEST_F(InterruptedChange, DiscardedChangesAreRolledBack) {
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kOpenWrite, &archive));
    ASSERT_TRUE(AddFile(archive, "c.dat", Pattern(30000, 3), 0));
    VFileDiscardArchive(archive);
    EXPECT_TRUE(Testing::TempDir::Exists(backup_));
    ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kOpenRead, &archive));
    EXPECT_TRUE(VFileCloseArchive(archive));
    EXPECT_EQ(ReadBytes(path_), original_);
    EXPECT_FALSE(Testing::TempDir::Exists(backup_));
}

// The room of a file that the session replaced or deleted lies below the
// backup's tail: the old tables still name it, so the session must not write
// there, or a rollback revives the old name with the new file's bytes.
TEST_F(InterruptedChange, AReplacedOrDeletedLastFileComesBackWhole) {
    enum Change { REPLACE_LAST, DELETE_LAST_THEN_ADD };
    enum Ending { KILLED, DISCARDED, CLOSE_REFUSED };
    for (Change change : {REPLACE_LAST, DELETE_LAST_THEN_ADD}) {
        for (Ending ending : {KILLED, DISCARDED, CLOSE_REFUSED}) {
            SCOPED_TRACE(::testing::Message() << "change " << change << ", ending " << ending);
            MakeOriginal(0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                HVARCHIVE archive = 0;
                if (!VFileOpenArchive(path_.c_str(), 0, kOpenWrite, &archive)) ::_exit(3);
                // b.bin is the last file before the special files.
                if (change == REPLACE_LAST) {
                    if (!AddFile(archive, "dir\\b.bin", Pattern(70000, 5), Valdrex::Vellio::CREATE_REPLACE)) ::_exit(4);
                } else {
                    if (VFileDeleteFile(archive, "dir\\b.bin", 0) != 1) ::_exit(4);
                    if (!AddFile(archive, "c.dat", Pattern(70000, 5), 0)) ::_exit(5);
                }
                if (ending == KILLED) ::raise(SIGKILL);
                if (ending == DISCARDED) {
                    VFileDiscardArchive(archive);
                    ::_exit(0);
                }
                // No room to grow the file: the close's tables, written
                // behind the new file, do not fit.
                ::signal(SIGXFSZ, SIG_IGN);
                const rlim_t size = static_cast<rlim_t>(ReadBytes(path_).size());
                const rlimit limit{size, size};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(6);
                ::_exit(VFileCloseArchive(archive) ? 7 : 0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            if (ending == KILLED) {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
            } else {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            }
            ASSERT_TRUE(Testing::TempDir::Exists(backup_));
            HVARCHIVE archive = 0;
            ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kOpenRead, &archive)) << VFileGetLastError();
            EXPECT_EQ(Load(archive, "dir\\b.bin"), Pattern(70000, 2)) << "the old file, not the new bytes";
            EXPECT_EQ(Load(archive, "a.txt"), Pattern(5000, 1));
            EXPECT_TRUE(Load(archive, "c.dat").empty());
            EXPECT_TRUE(VFileCheckArchiveLayout(archive));
            EXPECT_TRUE(VFileCloseArchive(archive));
            EXPECT_EQ(ReadBytes(path_), original_) << "every byte as before the session";
        }
    }
}

// What the session kept for a rollback is given back at its close: the next
// session fills the replaced file's old room instead of growing the archive.
TEST_F(InterruptedChange, TheRoomOfAReplacedFileIsReusedAfterTheClose) {
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kOpenWrite, &archive));
    ASSERT_TRUE(AddFile(archive, "dir\\b.bin", Pattern(70000, 5), Valdrex::Vellio::CREATE_REPLACE));
    ASSERT_TRUE(VFileCloseArchive(archive));
    const std::size_t replaced = ReadBytes(path_).size();
    ASSERT_GT(replaced, original_.size() + 60000) << "the old room was not written over";
    ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kOpenWrite, &archive));
    ASSERT_TRUE(AddFile(archive, "c.dat", Pattern(60000, 6), 0));
    ASSERT_TRUE(VFileCloseArchive(archive));
    EXPECT_LT(ReadBytes(path_).size(), replaced + 1000) << "c.dat went into the old room";
    ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kOpenRead, &archive));
    EXPECT_EQ(Load(archive, "dir\\b.bin"), Pattern(70000, 5));
    EXPECT_EQ(Load(archive, "c.dat"), Pattern(60000, 6));
    EXPECT_EQ(Load(archive, "a.txt"), Pattern(5000, 1));
    EXPECT_TRUE(VFileCheckArchiveLayout(archive));
    EXPECT_TRUE(VFileCloseArchive(archive));
}

// A backup left by a killed change belongs to that archive file alone: an
// archive made later at the same path, by the library or by anything that
// puts another file there, never gets the old header and tables.
TEST_F(InterruptedChange, AStaleBackupNeverReachesAnotherArchiveAtItsPath) {
    enum Road { CREATED_HERE, PUT_THERE };
    for (Road road : {CREATED_HERE, PUT_THERE}) {
        SCOPED_TRACE(road);
        MakeOriginal(0);
        ChangeAndDie(KILL_AFTER_CLOSE);
        ASSERT_TRUE(Testing::TempDir::Exists(backup_));
        const std::string made = road == CREATED_HERE ? path_ : dir_.At("elsewhere.vlq");
        std::remove(path_.c_str());
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(made.c_str(), 0, 0, &archive, nullptr));
        ASSERT_TRUE(AddFile(archive, "new.txt", Pattern(3000, 9), 0));
        if (road == CREATED_HERE) {
            // Dropped before its first close, the new archive goes back to
            // the header it was created with, never to the old archive.
            VFileDiscardArchive(archive);
            if (VFileOpenArchive(path_.c_str(), 0, kOpenRead, &archive)) {
                EXPECT_TRUE(Load(archive, "a.txt").empty()) << "the old archive's files stay gone";
                EXPECT_TRUE(VFileCloseArchive(archive));
            }
            EXPECT_LT(ReadBytes(path_).size(), 1024u) << "no old tail written back";
        } else {
            ASSERT_TRUE(VFileCloseArchive(archive));
            ASSERT_EQ(std::rename(made.c_str(), path_.c_str()), 0);
            const Bytes placed = ReadBytes(path_);
            ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kOpenRead, &archive)) << VFileGetLastError();
            EXPECT_TRUE(Load(archive, "a.txt").empty()) << "the old archive's files stay gone";
            EXPECT_EQ(Load(archive, "new.txt"), Pattern(3000, 9));
            EXPECT_TRUE(VFileCloseArchive(archive));
            EXPECT_EQ(ReadBytes(path_), placed);
        }
        EXPECT_FALSE(Testing::TempDir::Exists(backup_));
    }
}

}  // namespace
