// Write sessions against everything around them: no opening, in this process
// or another, rolls back a session that still runs; a rollback gives the
// file back byte for byte, a signature block behind the archive included;
// a session that cannot make its write-cache backup does not start unless
// its caller asked for that, nor one whose lock cannot be taken; a writer
// opened before another session closed writes nothing back; a reader
// kept open across sessions loads only what it loaded before; a signed
// archive's backup stays its tail; and a backup that someone who may not
// write the archive could have written is never restored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/backup/write_session_lock.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/sign/archive_authenticate.h"
#include "archive/sign/archive_signer.h"
#include "archive/table/le_bytes.h"
#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/write/file_create.h"
#include "archive/write/file_delete.h"
#include "core/error/error.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/package_key.h"

namespace {

using namespace Valdrex::Vellio;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWrite = 0x810;  // writable, tables loaded
constexpr uint32_t kRead = 0x800;

Bytes Pattern(std::size_t n, uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i * 13 + (i >> 10));
    return out;
}

bool Add(HVARCHIVE archive, const char* name, const Bytes& data, uint32_t flags = 0) {
    HVFILE file = nullptr;
    if (!VFileCreateFile(archive, name, static_cast<uint32_t>(data.size()), flags, &file)) return false;
    const bool written = VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()));
    return VFileCloseFile(file) && written;
}

// The file's bytes, or an empty array when it does not load.
Bytes Loaded(HVARCHIVE archive, const char* name) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (!VFileLoadFile(archive, name, &buffer, &size, 0, 0)) return {};
    Bytes out(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
    VFileUnloadFile(buffer);
    return out;
}

// Bytes no codec shrinks, so that a file of them needs all its room.
Bytes Noise(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

Bytes FileOnDisk(const std::string& path) {
    const std::string text = Testing::TempDir::Read(path);
    return Bytes(text.begin(), text.end());
}

// The file's size and its first `n` bytes (the archive in front of a long
// sparse run, which is not read).
std::pair<uint64_t, Bytes> SizeAndHead(const std::string& path, std::size_t n) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    Bytes head(std::min<std::size_t>(n, static_cast<std::size_t>(st.st_size)));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    return {static_cast<uint64_t>(st.st_size), head};
}

// Ends a forked child with how its check went; it never returns into the
// test framework.
[[noreturn]] void ExitChild(bool ok) { ::_exit(ok ? 0 : 1); }

bool ChildPassed(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A forked child in two steps: it runs `first` (the answer goes up a
// pipe), waits for the parent's word and ends with what `then` returns, so
// the parent orders its own steps between the child's without a sleep.
class SteppedChild {
public:
    template <typename First, typename Then>
    SteppedChild(First first, Then then) {
        if (::pipe(up_) != 0 || ::pipe(down_) != 0) return;
        pid_ = ::fork();
        if (pid_ != 0) return;
        const char answer = first() ? 'y' : 'n';
        char go = 0;
        if (::write(up_[1], &answer, 1) != 1 || ::read(down_[0], &go, 1) != 1) ::_exit(100);
        ::_exit(answer == 'y' ? then() : 101);
    }
    ~SteppedChild() {
        for (int fd : {up_[0], up_[1], down_[0], down_[1]}) {
            if (fd >= 0) ::close(fd);
        }
        if (pid_ > 0 && !finished_) Finish();
    }
    // Whether the first step answered true (false also when the child is gone).
    bool Ready() {
        char answer = 0;
        return pid_ > 0 && ::read(up_[0], &answer, 1) == 1 && answer == 'y';
    }
    // Lets the child run its second step; its exit code, or -1.
    int Finish() {
        finished_ = true;
        const char go = 'g';
        if (::write(down_[1], &go, 1) != 1) {
            // It is gone already; reap it below.
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool finished_ = false;
};

class WriteSession : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.At("data.vlq");
        backup_ = path_ + ".writeCacheBackup";
    }

    void MakeArchive() {
        std::remove(path_.c_str());
        std::remove(backup_.c_str());
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path_.c_str(), 0, 0, &archive, nullptr));
        ASSERT_TRUE(Add(archive, "a.txt", Pattern(5000, 1)));
        ASSERT_TRUE(Add(archive, "dir\\b.bin", Pattern(70000, 2), BLOCK_FLAG_COMPRESS));
        ASSERT_TRUE(Add(archive, "c.dat", Pattern(30000, 3)));
        ASSERT_TRUE(VFileCloseArchive(archive));
        original_ = FileOnDisk(path_);
    }

    // Signs the archive as it stands with the stand-ins' package key.
    void SignArchive() {
        const Standins::PackageSigningKey& key = Standins::StandinPackageSigningKey();
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive));
        VellioArchive* a = GetArchivePtr(archive, true);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(SignArchiveFile(a->file, a->archiveEnd - a->headerOffset, key.modulus.data(), key.modulus.size(),
                                    key.privateExponent.data(), key.privateExponent.size(), nullptr));
        ReleaseArchivePtr(a);
        ASSERT_TRUE(VFileCloseArchive(archive));
    }

    // What every check below expects of the archive as made.
    void ExpectOriginalFiles(HVARCHIVE archive) {
        EXPECT_EQ(Loaded(archive, "a.txt"), Pattern(5000, 1));
        EXPECT_EQ(Loaded(archive, "dir\\b.bin"), Pattern(70000, 2));
        EXPECT_EQ(Loaded(archive, "c.dat"), Pattern(30000, 3));
    }

    Testing::TempDir dir_;
    std::string path_;
    std::string backup_;
    Bytes original_;
};

// A session deletes c.dat and adds d.bin; another opening meets it (a
// handle of this process or a forked one): it must neither write the
// session's backup back nor delete it, and an opening for writing is
// refused. The session then adds e.txt and closes with every change.
TEST_F(WriteSession, NoOpeningRollsBackASessionThatStillRuns) {
    enum Opener { THIS_PROCESS, ANOTHER_PROCESS };
    for (Opener opener : {THIS_PROCESS, ANOTHER_PROCESS}) {
        SCOPED_TRACE(opener == THIS_PROCESS ? "a second handle of this process" : "another process");
        MakeArchive();
        HVARCHIVE writer = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &writer));
        ASSERT_EQ(VFileDeleteFile(writer, "c.dat", 0), 1);
        ASSERT_TRUE(Add(writer, "d.bin", Pattern(40000, 4)));
        ASSERT_TRUE(Testing::TempDir::Exists(backup_));

        // Both openings: the reader finds the header half written and is
        // told why; the second writer is refused before it touches the file.
        const auto meetTheSession = [this]() {
            HVARCHIVE other = 0;
            bool ok = true;
            if (VFileOpenArchive(path_.c_str(), 0, kRead, &other)) {
                VFileCloseArchive(other);
                ok = false;
            } else {
                ok = VFileGetLastError() == VFILE_ERROR_SHARING_VIOLATION;
            }
            if (VFileOpenArchive(path_.c_str(), 0, kWrite, &other)) {
                VFileCloseArchive(other);
                ok = false;
            } else {
                ok = ok && VFileGetLastError() == VFILE_ERROR_SHARING_VIOLATION;
            }
            return ok && Testing::TempDir::Exists(backup_);
        };
        if (opener == THIS_PROCESS) {
            EXPECT_TRUE(meetTheSession());
        } else {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) ExitChild(meetTheSession());
            EXPECT_TRUE(ChildPassed(child));
        }
        EXPECT_TRUE(Testing::TempDir::Exists(backup_)) << "the session's backup is its own";

        ASSERT_TRUE(Add(writer, "e.txt", Pattern(3000, 5)));
        ASSERT_TRUE(VFileCloseArchive(writer));
        EXPECT_FALSE(Testing::TempDir::Exists(backup_));
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kRead, &archive)) << VFileGetLastError();
        EXPECT_EQ(Loaded(archive, "a.txt"), Pattern(5000, 1));
        EXPECT_EQ(Loaded(archive, "dir\\b.bin"), Pattern(70000, 2));
        EXPECT_TRUE(Loaded(archive, "c.dat").empty());
        EXPECT_EQ(Loaded(archive, "d.bin"), Pattern(40000, 4));
        EXPECT_EQ(Loaded(archive, "e.txt"), Pattern(3000, 5));
        EXPECT_TRUE(VFileCheckArchiveLayout(archive));
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
}

// Once the session is over, by a close or by its process dying, the next
// session may start and the next opening restores what was left.
TEST_F(WriteSession, TheLockEndsWithTheSession) {
    MakeArchive();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HVARCHIVE archive = 0;
        if (!VFileOpenArchive(path_.c_str(), 0, kWrite, &archive) || !Add(archive, "d.bin", Pattern(40000, 4))) {
            ::_exit(3);
        }
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    ASSERT_TRUE(Testing::TempDir::Exists(backup_));
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive)) << VFileGetLastError();
    EXPECT_FALSE(Testing::TempDir::Exists(backup_));
    EXPECT_EQ(FileOnDisk(path_), original_);
    ASSERT_TRUE(Add(archive, "e.txt", Pattern(3000, 5)));
    ASSERT_TRUE(VFileCloseArchive(archive));
    ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive)) << "a closed session leaves no lock";
    ASSERT_EQ(VFileDeleteFile(archive, "e.txt", 0), 1);
    ASSERT_TRUE(VFileCloseArchive(archive));
}

// A signed archive edited in a session that never closes (killed,
// discarded, or its close refused for lack of room) comes back byte for
// byte, signature block included, and authenticates again; also when the
// session wrote into room that an earlier session freed (a.txt's), which
// the signature covers as well.
TEST_F(WriteSession, ARollbackGivesTheSignatureBack) {
    const Standins::PackageSigningKey& key = Standins::StandinPackageSigningKey();
    const auto authenticates = [this, &key]() {
        HVARCHIVE archive = 0;
        if (!VFileOpenArchive(path_.c_str(), 0, kRead, &archive)) return false;
        uint32_t result = 0;
        VFileAuthenticateArchiveEx(archive, &result, key.modulus.data(), static_cast<uint32_t>(key.modulus.size()),
                                   key.publicExponent.data(), static_cast<uint32_t>(key.publicExponent.size()), nullptr);
        VFileCloseArchive(archive);
        return result == AUTH_AUTHENTICATED;
    };
    enum Ending { KILLED, DISCARDED, CLOSE_REFUSED };
    for (const bool freedRoom : {false, true})
    for (Ending ending : {KILLED, DISCARDED, CLOSE_REFUSED}) {
        SCOPED_TRACE(::testing::Message() << "ending " << ending << (freedRoom ? ", room freed before" : ""));
        MakeArchive();
        if (freedRoom) {
            HVARCHIVE archive = 0;
            ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive));
            ASSERT_EQ(VFileDeleteFile(archive, "a.txt", 0), 1);
            ASSERT_TRUE(VFileCloseArchive(archive));
        }
        SignArchive();
        const Bytes signedFile = FileOnDisk(path_);
        ASSERT_TRUE(authenticates());

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            HVARCHIVE archive = 0;
            if (!VFileOpenArchive(path_.c_str(), 0, kWrite, &archive)) ::_exit(3);
            // c.dat is the last file: what replaces it is written over the
            // old tables and the signature behind them.
            if (!Add(archive, "c.dat", Pattern(60000, 6), CREATE_REPLACE)) ::_exit(4);
            if (freedRoom && !Add(archive, "f.txt", Pattern(4000, 8))) ::_exit(4);
            if (ending == KILLED) ::raise(SIGKILL);
            if (ending == DISCARDED) {
                VFileDiscardArchive(archive);
                ::_exit(0);
            }
            ::signal(SIGXFSZ, SIG_IGN);
            const rlim_t size = static_cast<rlim_t>(FileOnDisk(path_).size());
            const rlimit limit{size, size};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(5);
            ::_exit(VFileCloseArchive(archive) ? 6 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (ending == KILLED) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        ASSERT_NE(FileOnDisk(path_), signedFile) << "the session reached the disk";
        EXPECT_TRUE(authenticates()) << "after the rollback";
        EXPECT_EQ(FileOnDisk(path_), signedFile) << "every byte as before the session";
        EXPECT_FALSE(Testing::TempDir::Exists(backup_));
    }
}

// Room an earlier session freed near the start (a.txt's) is no reason for
// a signed archive's backup to take in everything behind it: the session
// appends, so its backup is the tail an unsigned archive's is, with the
// signature block behind it. The new file lands at or behind that tail.
TEST_F(WriteSession, ASignedArchivesBackupStaysItsTail) {
    const std::size_t signatureBlock = 4 + Standins::StandinPackageSigningKey().modulus.size();
    std::map<bool, uint64_t> backupBytes;
    for (const bool isSigned : {false, true}) {
        SCOPED_TRACE(isSigned ? "signed" : "unsigned");
        MakeArchive();
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive));
        ASSERT_EQ(VFileDeleteFile(archive, "a.txt", 0), 1);
        ASSERT_TRUE(VFileCloseArchive(archive));
        if (isSigned) SignArchive();
        const uint64_t fileBefore = FileOnDisk(path_).size();

        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive));
        ASSERT_TRUE(Add(archive, "small.txt", Pattern(100, 9)));
        const Bytes backup = FileOnDisk(backup_);
        ASSERT_GE(backup.size(), 24u);
        backupBytes[isSigned] = backup.size();
        const uint64_t tailStart = Valdrex::Vellio::Le::Get64(backup.data() + 12);  // the archive starts at 0
        ASSERT_LT(tailStart, fileBefore);
        HVFILE file = nullptr;
        ASSERT_EQ(VFileOpenFile(archive, "small.txt", 0, &file), 1);
        if (isSigned) {
            EXPECT_GE(VFileGetFileOffset(file), tailStart) << "nothing below the backup's tail is written";
        } else {
            EXPECT_LT(VFileGetFileOffset(file), tailStart) << "an unsigned archive reuses the freed room";
        }
        VFileCloseFile(file);
        ASSERT_TRUE(VFileCloseArchive(archive));
        EXPECT_FALSE(Testing::TempDir::Exists(backup_));

        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kRead, &archive));
        EXPECT_EQ(Loaded(archive, "small.txt"), Pattern(100, 9));
        EXPECT_EQ(Loaded(archive, "dir\\b.bin"), Pattern(70000, 2));
        EXPECT_EQ(Loaded(archive, "c.dat"), Pattern(30000, 3));
        EXPECT_TRUE(VFileCheckArchiveLayout(archive));
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
    EXPECT_EQ(backupBytes[true], backupBytes[false] + signatureBlock)
        << "the signed archive's backup holds its tail and signature block, not the freed room";
}

// Someone who may not write the archive but can write beside it puts back
// the backup of an earlier session, which checks in every other way (its
// MD5, the record of the archive's file): planted in a folder everyone may
// write, or written into a backup everyone may write. The next opening
// must not roll the archive back: the backup is logged and left in place.
TEST_F(WriteSession, ABackupSomeoneElseCouldHaveWrittenIsNeverRestored) {
    if (::geteuid() != 0) GTEST_SKIP() << "the second user's forgery needs root to take its ids";
    enum Forgery { PLANTED_IN_AN_OPEN_FOLDER, WRITTEN_INTO_AN_OPEN_BACKUP };
    for (Forgery forgery : {PLANTED_IN_AN_OPEN_FOLDER, WRITTEN_INTO_AN_OPEN_BACKUP}) {
        SCOPED_TRACE(forgery == PLANTED_IN_AN_OPEN_FOLDER ? "planted in an open folder" : "written into an open backup");
        const std::string folder = dir_.At("forged" + std::to_string(forgery));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(folder.c_str(), forgery == PLANTED_IN_AN_OPEN_FOLDER ? 0777 : 0755), 0);
        path_ = folder + "/data.vlq";
        backup_ = path_ + ".writeCacheBackup";
        MakeArchive();
        ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);

        // The session's backup, as it stood while c.dat was still there.
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive));
        ASSERT_EQ(VFileDeleteFile(archive, "c.dat", 0), 1);
        const Bytes stale = FileOnDisk(backup_);
        ASSERT_FALSE(stale.empty());
        ASSERT_TRUE(Add(archive, "d.bin", Pattern(40000, 4)));
        ASSERT_TRUE(VFileCloseArchive(archive));
        ASSERT_FALSE(Testing::TempDir::Exists(backup_));
        const Bytes written = FileOnDisk(path_);
        if (forgery == WRITTEN_INTO_AN_OPEN_BACKUP) {
            std::ofstream(backup_, std::ios::binary) << "";
            ASSERT_EQ(::chmod(backup_.c_str(), 0666), 0);
        }
        const auto forge = [this, &stale]() {
            const int fd = ::open(backup_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const bool ok = fd >= 0 && ::write(fd, stale.data(), stale.size()) == static_cast<ssize_t>(stale.size());
            return fd >= 0 && ::close(fd) == 0 && ok;
        };
        const Testing::ChildResult forged = Testing::RunAsSecondUser(forge);
        if (forged == Testing::ChildResult::CannotSwitch) GTEST_SKIP() << "cannot take the second user's ids";
        ASSERT_EQ(forged, Testing::ChildResult::Passed) << "the second user could not write the backup";
        ASSERT_EQ(FileOnDisk(backup_), stale);

        Valdrex::ErrorState::SetChain(nullptr);
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kRead, &archive)) << VFileGetLastError();
        EXPECT_EQ(Loaded(archive, "d.bin"), Pattern(40000, 4));
        EXPECT_TRUE(Loaded(archive, "c.dat").empty());
        EXPECT_TRUE(VFileCloseArchive(archive));
        EXPECT_EQ(FileOnDisk(path_), written) << "the archive is not rolled back";
        EXPECT_EQ(FileOnDisk(backup_), stale) << "the backup is left where it is";
        const Valdrex::ErrorChain* chain = Valdrex::ErrorState::Current().chain;
        EXPECT_NE(chain != nullptr ? chain->text.find("is not restored and stays in place") : std::string::npos,
                  std::string::npos);
        ASSERT_EQ(::unlink(backup_.c_str()), 0);
    }
}

// Without a backup a killed session would leave an archive that no longer
// opens (its magic is zeroed until the close): the first change is refused
// and nothing is written, unless the archive was opened with
// ARCHIVE_WRITE_WITHOUT_BACKUP, which goes on as before.
TEST_F(WriteSession, NoBackupNoSessionUnlessAskedFor) {
    enum Case { FOLDER_AT_THE_BACKUP, TAIL_PAST_4_GIB, FOLDER_NOT_WRITABLE };
    for (Case c : {FOLDER_AT_THE_BACKUP, TAIL_PAST_4_GIB, FOLDER_NOT_WRITABLE}) {
        SCOPED_TRACE(::testing::Message() << "case " << c);
        // The unwritable folder is its own, for the second user.
        const std::string folder = dir_.At("case" + std::to_string(c));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        path_ = folder + "/data.vlq";
        backup_ = path_ + ".writeCacheBackup";
        MakeArchive();
        if (c == FOLDER_AT_THE_BACKUP) {
            ASSERT_EQ(::mkdir(backup_.c_str(), 0755), 0);
        } else if (c == TAIL_PAST_4_GIB) {
            // Bytes behind the archive belong to its tail (a sparse run).
            ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(original_.size() + (5ull << 30))), 0);
        } else {
            if (::geteuid() != 0) GTEST_SKIP() << "an unwritable folder needs a second user, which needs root";
            ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
            ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
        }
        const auto before = SizeAndHead(path_, original_.size());

        const auto refusedThenAsked = [this]() {
            HVARCHIVE archive = 0;
            if (!VFileOpenArchive(path_.c_str(), 0, kWrite, &archive)) return 10;
            const bool refused = !Add(archive, "d.bin", Pattern(100, 7)) &&
                                 VFileGetLastError() == VFILE_ERROR_NO_WRITE_CACHE_BACKUP &&
                                 VFileDeleteFile(archive, "c.dat", 0) == 0;
            if (!VFileCloseArchive(archive) || !refused) return 11;
            if (!VFileOpenArchive(path_.c_str(), 0, kWrite | ARCHIVE_WRITE_WITHOUT_BACKUP, &archive)) return 12;
            const bool deleted = VFileDeleteFile(archive, "c.dat", 0) == 1;
            return VFileCloseArchive(archive) && deleted ? 0 : 13;
        };
        if (c == FOLDER_NOT_WRITABLE) {
            // Refused, the archive stays as it was; asked for, the change is
            // made. Checked in the second user's process, which cannot read
            // back what it did not write.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (!Testing::Detail::BecomeSecondUser(Testing::kNobodyUid, Testing::kNobodyGid)) ::_exit(2);
                ::_exit(refusedThenAsked());
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            ASSERT_EQ(WEXITSTATUS(status), 0) << "see refusedThenAsked";
        } else {
            HVARCHIVE archive = 0;
            ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive));
            EXPECT_FALSE(Add(archive, "d.bin", Pattern(100, 7)));
            EXPECT_EQ(VFileGetLastError(), VFILE_ERROR_NO_WRITE_CACHE_BACKUP);
            EXPECT_EQ(VFileDeleteFile(archive, "c.dat", 0), 0);
            EXPECT_TRUE(VFileCloseArchive(archive));
            EXPECT_EQ(SizeAndHead(path_, original_.size()), before) << "nothing written, the magic kept";
            ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kRead, &archive));
            ExpectOriginalFiles(archive);
            EXPECT_TRUE(VFileCloseArchive(archive));
            EXPECT_EQ(refusedThenAsked(), 0);
        }
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kRead, &archive)) << VFileGetLastError();
        EXPECT_EQ(Loaded(archive, "a.txt"), Pattern(5000, 1));
        EXPECT_TRUE(Loaded(archive, "c.dat").empty()) << "deleted by the session that asked";
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
}

// Two writers that both opened before either changed anything: the one
// that prepares second finds the archive changed since its opening and is
// refused with 32, writing nothing, so the first one's session stands
// whole. The second writer runs in this process or a forked one.
TEST_F(WriteSession, AWriterOpenedBeforeAnotherSessionIsRefused) {
    enum Second { THIS_PROCESS, ANOTHER_PROCESS };
    for (Second second : {THIS_PROCESS, ANOTHER_PROCESS})
    for (const uint32_t form : {0u, uint32_t{BLOCK_FLAG_COMPRESS}}) {
        SCOPED_TRACE(::testing::Message() << (second == THIS_PROCESS ? "this process" : "a forked one") << ", flags "
                                          << form);
        MakeArchive();
        // What the second writer does once the first has closed: 0 when it
        // was refused with 32 and closed with nothing to write.
        HVARCHIVE writer2 = 0;
        const auto secondWrites = [&writer2]() {
            const bool added = Add(writer2, "y.bin", Pattern(20000, 9));
            const uint32_t error = VFileGetLastError();
            const bool closed = VFileCloseArchive(writer2);
            return added ? 1 : error != VFILE_ERROR_SHARING_VIOLATION ? 2 : closed ? 0 : 3;
        };
        const auto secondOpens = [this, &writer2]() { return VFileOpenArchive(path_.c_str(), 0, kWrite, &writer2); };
        std::unique_ptr<SteppedChild> child;
        if (second == ANOTHER_PROCESS) {
            child = std::make_unique<SteppedChild>(secondOpens, secondWrites);
            ASSERT_TRUE(child->Ready());
        } else {
            ASSERT_TRUE(secondOpens());
        }
        HVARCHIVE writer1 = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &writer1));
        ASSERT_TRUE(Add(writer1, "x.bin", Pattern(40000, 8), form));
        ASSERT_EQ(VFileDeleteFile(writer1, "c.dat", 0), 1);
        ASSERT_TRUE(VFileCloseArchive(writer1));
        const Bytes afterFirst = FileOnDisk(path_);
        EXPECT_EQ(second == THIS_PROCESS ? secondWrites() : child->Finish(), 0)
            << "1: the second writer's change went on, 2: another error, 3: its close failed";
        EXPECT_EQ(FileOnDisk(path_), afterFirst) << "the refused session wrote nothing";
        EXPECT_FALSE(Testing::TempDir::Exists(backup_));

        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kRead, &archive)) << VFileGetLastError();
        EXPECT_EQ(Loaded(archive, "x.bin"), Pattern(40000, 8));
        EXPECT_TRUE(Loaded(archive, "c.dat").empty());
        EXPECT_TRUE(Loaded(archive, "y.bin").empty());
        EXPECT_EQ(Loaded(archive, "a.txt"), Pattern(5000, 1));
        EXPECT_TRUE(VFileCheckArchiveLayout(archive));
        EXPECT_TRUE(VFileCloseArchive(archive));
        // Opened again, it writes.
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive));
        EXPECT_TRUE(Add(archive, "y.bin", Pattern(20000, 9)));
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
}

namespace {

int g_failWith = 0;
bool g_failReaders = false;

// A lock call that fails the session lock (and with g_failReaders every lock)
// with g_failWith, as a kernel without OFD locks or a mount without a lock
// service answers.
int FailingLockCall(int fd, int command, struct flock* lock) {
    if (command == F_OFD_SETLK && (g_failReaders || lock->l_start == 0)) {
        errno = g_failWith;
        return -1;
    }
    return ::fcntl(fd, command, lock);
}

}  // namespace

// A session lock that cannot be taken is an error for the preparation,
// whatever errno says, with errno in the message: nothing is changed and no
// backup is made, and readers still open the archive.
TEST_F(WriteSession, ALockThatCannotBeTakenStartsNoSession) {
    struct Case {
        int error;
        bool readersToo;
    };
    for (const Case c : {Case{EINVAL, true}, Case{ENOLCK, true}, Case{ENOLCK, false}, Case{EIO, false}}) {
        SCOPED_TRACE(::testing::Message() << "errno " << c.error << (c.readersToo ? ", every lock" : ""));
        MakeArchive();
        g_failWith = c.error;
        g_failReaders = c.readersToo;
        SetLockCallForTesting(FailingLockCall);
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive)) << VFileGetLastError();
        ::testing::internal::CaptureStderr();
        const bool added = Add(archive, "d.bin", Pattern(100, 7));
        const uint32_t error = VFileGetLastError();
        const int deleted = VFileDeleteFile(archive, "c.dat", 0);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(added);
        EXPECT_EQ(error, VFILE_ERROR_FILE_IO_ERROR);
        EXPECT_EQ(deleted, 0);
        EXPECT_NE(said.find("errno " + std::to_string(c.error)), std::string::npos) << said;
        EXPECT_FALSE(Testing::TempDir::Exists(backup_));
        EXPECT_TRUE(VFileCloseArchive(archive));
        EXPECT_EQ(FileOnDisk(path_), original_);
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kRead, &archive)) << VFileGetLastError();
        ExpectOriginalFiles(archive);
        EXPECT_TRUE(VFileCloseArchive(archive));
        SetLockCallForTesting(nullptr);
    }
}

// A reader kept open across two sessions (in this process or another): the
// first deletes d.bin, the second writes e.bin, of d.bin's size and form,
// (of noise, a little smaller) where d.bin's room would be free. The reader loads every file it loaded
// before with the bytes it loaded, d.bin included; once it is gone the room
// is reused. Every stored form: whole, sectors, single unit.
TEST_F(WriteSession, AReaderKeptOpenNeverLoadsAnotherFilesBytes) {
    enum Reader { THIS_PROCESS, ANOTHER_PROCESS };
    const uint32_t forms[] = {0u, BLOCK_FLAG_COMPRESS, BLOCK_FLAG_COMPRESS | BLOCK_FLAG_SINGLE_UNIT};
    for (Reader where : {THIS_PROCESS, ANOTHER_PROCESS})
    for (const uint32_t form : forms) {
        SCOPED_TRACE(::testing::Message() << (where == THIS_PROCESS ? "this process" : "another process") << ", flags "
                                          << form);
        MakeArchive();
        const std::size_t size = form & BLOCK_FLAG_SINGLE_UNIT ? 1000 : 40000;
        {
            HVARCHIVE archive = 0;
            ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive));
            ASSERT_TRUE(Add(archive, "d.bin", Noise(size + 2000, 4), form));
            ASSERT_TRUE(Add(archive, "f.txt", Pattern(2000, 6)));  // d.bin's room lies between files
            ASSERT_TRUE(VFileCloseArchive(archive));
        }
        HVARCHIVE reader = 0;
        const auto readerOpens = [this, &reader]() { return VFileOpenArchive(path_.c_str(), 0, kRead, &reader); };
        // 0 when every file reads as it did, else the first that did not.
        const auto readerLoads = [&reader, size]() {
            const std::pair<const char*, Bytes> files[] = {{"a.txt", Pattern(5000, 1)},   {"dir\\b.bin", Pattern(70000, 2)},
                                                           {"c.dat", Pattern(30000, 3)},  {"d.bin", Noise(size + 2000, 4)},
                                                           {"f.txt", Pattern(2000, 6)}};
            int failed = 0;
            for (int i = 0; i < 5 && failed == 0; ++i) {
                failed = Loaded(reader, files[i].first) == files[i].second ? 0 : i + 1;
            }
            return VFileCloseArchive(reader) ? failed : 10;
        };
        std::unique_ptr<SteppedChild> child;
        if (where == ANOTHER_PROCESS) {
            child = std::make_unique<SteppedChild>(readerOpens, readerLoads);
            ASSERT_TRUE(child->Ready());
        } else {
            ASSERT_TRUE(readerOpens());
        }
        for (int session = 1; session <= 2; ++session) {
            HVARCHIVE archive = 0;
            ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive)) << VFileGetLastError();
            if (session == 1) {
                ASSERT_EQ(VFileDeleteFile(archive, "d.bin", 0), 1);
            } else {
                ASSERT_TRUE(Add(archive, "e.bin", Noise(size, 5), form));
                HVFILE inPlace = nullptr;
                EXPECT_EQ(VFileOpenFile(archive, "a.txt", FILE_API_IN_PLACE, &inPlace), 0)
                    << "a rewrite in place while the reader may load a.txt";
                VFileCloseFile(inPlace);
            }
            ASSERT_TRUE(VFileCloseArchive(archive));
        }
        EXPECT_EQ(where == THIS_PROCESS ? readerLoads() : child->Finish(), 0) << "the file that read otherwise, 1 to 5";

        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kRead, &archive)) << VFileGetLastError();
        EXPECT_EQ(Loaded(archive, "e.bin"), Noise(size, 5));
        EXPECT_TRUE(Loaded(archive, "d.bin").empty());
        EXPECT_TRUE(VFileCheckArchiveLayout(archive));
        EXPECT_TRUE(VFileCloseArchive(archive));
        // With no reader left the freed room is taken again.
        const uint64_t grown = FileOnDisk(path_).size();
        ASSERT_TRUE(VFileOpenArchive(path_.c_str(), 0, kWrite, &archive));
        ASSERT_TRUE(Add(archive, "g.bin", Noise(size, 7), form));
        ASSERT_TRUE(VFileCloseArchive(archive));
        EXPECT_LT(FileOnDisk(path_).size(), grown + size / 2) << "g.bin went into freed room";
    }
}

}  // namespace
