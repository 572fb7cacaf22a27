/*
 * Checks saving and restoring the write-cache backup directly, on a hand-built archive image and
 * an archive object filled in field by field. A test writes the image to a temporary folder, lets
 * SaveWriteCacheBackup store the header and the tail, damages the archive with raw writes and then
 * calls RestoreWriteCacheBackup through the fixture. The save must come before the damage, since
 * it copies what the file holds at that moment. A restore uses the backup up whether or not it
 * applies it.
 */
#include "archive/backup/write_cache_backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/handle/vellio_archive.h"
#include "archive/io/archive_file.h"
#include "archive/io/io_stack.h"
#include "archive/open/archive_header.h"
#include "archive/table/hash_table.h"
#include "archive/table/le_bytes.h"
#include "core/file/file_types.h"
#include "core/hash/md5.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace Valdrex;
using namespace Valdrex::Vellio;
using Bytes = std::vector<uint8_t>;

// This is a file position; the offsets below count from the start of the archive, so the hash
// table is at 512 + 0x5600 = 0x5800 in the file.
constexpr uint64_t kArchiveStart = 512;
constexpr uint64_t kListfile = 0x5000;
constexpr uint64_t kHashTable = 0x5600;
constexpr uint64_t kBlockTable = 0x5700;
constexpr uint64_t kArchiveEnd = 0x5800;

// A version-1 archive 512 bytes into its file: (listfile) at 0x5000, the
// hash table at 0x5600, the block table at 0x5700, its data ending at
// 0x5800.
Bytes ArchiveImage() {
    // The fixed seed gives the same bytes on each run, and random filling exposes a misplaced
    // range that zeros could hide.
    std::mt19937 rng(5);
    Bytes bytes(kArchiveStart + kArchiveEnd);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    uint8_t* h = bytes.data() + kArchiveStart;
    std::memcpy(h, "VLQ\x1a", 4);
    Le::Put32(h + 4, 44);
    Le::Put32(h + 8, static_cast<uint32_t>(kArchiveEnd));
    Le::Put16(h + 12, 1);
    Le::Put16(h + 14, 3);
    Le::Put32(h + 16, static_cast<uint32_t>(kHashTable));
    Le::Put32(h + 20, static_cast<uint32_t>(kBlockTable));
    Le::Put32(h + 24, 16);
    Le::Put32(h + 28, 1);
    Le::Put64(h + 32, 0);
    Le::Put16(h + 40, 0);
    Le::Put16(h + 42, 0);
    return bytes;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
    const std::string text = Testing::TempDir::Read(path);
    return Bytes(text.begin(), text.end());
}

// The caller owns the returned handle and frees it with FreeFileHandle. When the open fails there
// is no handle yet, so the file object is destroyed here.
HVFILE OpenPlain(const std::string& path, bool writable) {
    ArchiveFile* file = CreateArchiveFile(path.c_str(), nullptr, nullptr, 0);
    file->stack = GetIOStack(IO_STACK_PLAIN);
    IORequest request;
    request.code = IO_OPEN;
    request.name = path.c_str();
    request.openFlags = File::OPEN_READ | (writable ? uint32_t{File::OPEN_WRITE} : 0u) | File::OPEN_EXISTING;
    if (!InvokeIO(file, &request)) {
        DestroyUnopenedArchiveFile(file);
        return nullptr;
    }
    return MakeFileHandle(file);
}

// The archive object an opening for writing leaves, over the file on disk.
struct OpenArchive {
    // The file is opened for writing even when writable is false; just openFlags differs, so a
    // refused save comes from the archive's flags and not from a file that cannot be written.
    OpenArchive(const std::string& path, bool withListfile, bool writable = true) {
        archive = NewArchiveObject(0);
        const Bytes image = ReadFile(path);
        std::memcpy(archive->header, image.data() + kArchiveStart, 44);
        archive->headerOffset = kArchiveStart;
        archive->archiveEnd = kArchiveStart + kArchiveEnd;  // a file position, as the opening sets it
        archive->openFlags = writable ? uint32_t{ARCHIVE_OPEN_WRITE} : 0u;
        archive->hashTable = MakeHashTable(16);
        // The block's position decides where the tail starts: with (listfile) at 0x5000 the tail
        // runs to 0x5800 and holds 0x800 bytes; with data.bin at 0x100 it starts at the hash table
        // instead.
        BlockEntry entry;
        entry.position = withListfile ? kListfile : 0x100;
        entry.storedSize = 0x400;
        archive->blockTable.push_back(entry);
        PlaceHashEntry(&archive->hashTable, withListfile ? "(listfile)" : "data.bin", 0, 0, 0);
        archive->file = OpenPlain(path, true);
        archive->file->file->baseOffset = kArchiveStart;
    }
    // Frees the handle and the object without an archive close, so the backup stays behind for the
    // test to use.
    ~OpenArchive() {
        FreeFileHandle(archive->file);
        archive->file = nullptr;
        delete archive;
    }
    VellioArchive* archive;
};

// Writes into the existing file without cutting or replacing it, so the archive keeps its inode
// and the record in its backup still matches. A short write counts as a failure.
bool PutAt(const std::string& path, const void* bytes, std::size_t n, uint64_t offset) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    const bool ok = ::pwrite(fd, bytes, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    ::close(fd);
    return ok;
}

// The change that preparing and writing an archive makes, in steps: the
// magic zeroed, new tables over the tail, the file grown, a new header.
void ChangeStep(const std::string& path, int step) {
    // The filling differs by step, 0x42 for step 2 and 0x43 for step 3. Step 2 covers the whole
    // saved tail, 0x5200 to 0x5A00 in the file; step 3 grows the file from 0x5A00 to 0x8A00.
    const Bytes junk(0x3000, static_cast<uint8_t>(0x40 + step));
    bool ok = true;
    switch (step) {
        case 1: ok = PutAt(path, "\0\0\0\0", 4, kArchiveStart); break;
        case 2: ok = PutAt(path, junk.data(), 0x800, kArchiveStart + kListfile); break;
        case 3: ok = PutAt(path, junk.data(), junk.size(), kArchiveStart + kArchiveEnd); break;
        case 4: ok = PutAt(path, junk.data(), 44, kArchiveStart); break;
        default: break;
    }
    // A step that did not happen would leave less to roll back and could let a test pass for the
    // wrong reason.
    if (!ok) throw std::runtime_error("cannot change the test archive");
}

class WriteCacheBackup : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.At("data.vlq");
        backup_ = path_ + ".writeCacheBackup";
        original_ = ArchiveImage();
        WriteFile(path_, original_);
    }

    bool Restore(bool writable = true) {
        HVFILE file = OpenPlain(path_, writable);
        EXPECT_NE(file, nullptr);
        const bool ok = RestoreWriteCacheBackup(file);
        FreeFileHandle(file);
        return ok;
    }

    Testing::TempDir dir_;
    std::string path_;
    std::string backup_;
    Bytes original_;
};

TEST_F(WriteCacheBackup, SavesHeaderAndTailAndRestoresThemAfterAChange) {
    {
        OpenArchive open(path_, true);
        ASSERT_TRUE(SaveWriteCacheBackup(open.archive));
    }
    const Bytes backup = ReadFile(backup_);
    // The backup holds 24 bytes of offsets and lengths, the header, the tail, 32 bytes naming the
    // file and an MD5 of everything before it, here 2164 bytes. Both offsets are file positions,
    // not archive positions.
    ASSERT_EQ(backup.size(), 24u + 44u + 2048u + 32u + 16u) << "with the record of the file it belongs to";
    EXPECT_EQ(Le::Get64(backup.data()), kArchiveStart);
    EXPECT_EQ(Le::Get32(backup.data() + 8), 44u);
    EXPECT_EQ(Le::Get64(backup.data() + 12), kArchiveStart + kListfile);
    EXPECT_EQ(Le::Get32(backup.data() + 20), 2048u);
    EXPECT_EQ(Bytes(backup.begin() + 24, backup.begin() + 68),
              Bytes(original_.begin() + kArchiveStart, original_.begin() + kArchiveStart + 44));
    const auto md5 = Hash::MD5Digest(backup.data(), backup.size() - 16);
    EXPECT_EQ(Bytes(backup.end() - 16, backup.end()), Bytes(md5.begin(), md5.end()));

    for (int step = 1; step <= 4; ++step) ChangeStep(path_, step);
    ASSERT_NE(ReadFile(path_), original_);
    EXPECT_TRUE(Restore());
    // Whole-file equality also covers the size, so the 0x3000 bytes added by step 3 must be cut
    // off again.
    EXPECT_EQ(ReadFile(path_), original_) << "header, tail and end restored";
    EXPECT_FALSE(Testing::TempDir::Exists(backup_));
    EXPECT_FALSE(Restore()) << "nothing left to restore";
}

// The backup saves the header bytes the close writes back, by the one rule
// of the header writer, and restores them all.
TEST_F(WriteCacheBackup, TheHeaderLengthIsTheOneTheHeaderWriterWrites) {
    const struct {
        uint16_t version;
        uint32_t headerBytes;
    } cases[] = {{0, 32}, {1, 44}, {2, 68}, {3, 208}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        WriteFile(path_, original_);
        {
            OpenArchive open(path_, true);
            // Only the header in memory gets the new version and size; the one on disk still says
            // version 1. As the saved bytes are compared with the original file, the test shows
            // that the length follows the object while the bytes come from the disk.
            Le::Put16(open.archive->header + 12, c.version);
            Le::Put32(open.archive->header + 4, HeaderSizeForVersion(c.version));
            ASSERT_TRUE(SaveWriteCacheBackup(open.archive));
        }
        const Bytes backup = ReadFile(backup_);
        ASSERT_GT(backup.size(), 24u + c.headerBytes);
        EXPECT_EQ(Le::Get32(backup.data() + 8), c.headerBytes);
        const auto header = original_.begin() + kArchiveStart;
        EXPECT_TRUE(std::equal(header, header + c.headerBytes, backup.begin() + 24)) << "the header copied";
        // 208 bytes cover the longest header in the table. With a 32-byte header the junk from
        // byte 32 on is outside the backup, so just the first headerBytes are compared.
        const Bytes junk(208, 0x5A);
        ASSERT_TRUE(PutAt(path_, junk.data(), junk.size(), kArchiveStart));
        EXPECT_TRUE(Restore());
        const Bytes restored = ReadFile(path_);
        EXPECT_TRUE(std::equal(header, header + c.headerBytes, restored.begin() + kArchiveStart))
            << "every header byte restored";
    }
}

TEST_F(WriteCacheBackup, WithoutSpecialFilesTheTablesAreStillSaved) {
    {
        OpenArchive open(path_, false);
        ASSERT_TRUE(SaveWriteCacheBackup(open.archive));
    }
    const Bytes backup = ReadFile(backup_);
    // No special file stands before the tables here, so the tail starts at the hash table and is
    // 0x5800 - 0x5600 = 0x200 bytes long.
    EXPECT_EQ(Le::Get64(backup.data() + 12), kArchiveStart + kHashTable);
    EXPECT_EQ(Le::Get32(backup.data() + 20), kArchiveEnd - kHashTable);
    ChangeStep(path_, 1);
    ASSERT_TRUE(PutAt(path_, "tables rewritten", 16, kArchiveStart + kHashTable + 8));
    EXPECT_TRUE(Restore());
    EXPECT_EQ(ReadFile(path_), original_);
}

TEST_F(WriteCacheBackup, BackupsThatFailTheirCheckAreDeletedUnapplied) {
    {
        OpenArchive open(path_, true);
        ASSERT_TRUE(SaveWriteCacheBackup(open.archive));
    }
    const Bytes good = ReadFile(backup_);
    ChangeStep(path_, 1);
    // The bad backups are judged against this state, so a restore that wrote back even the magic
    // would show.
    const Bytes changed = ReadFile(path_);
    struct Case {
        const char* name;
        Bytes backup;
    };
    Bytes badMd5 = good;
    // Byte 30 lies in the copied header, which starts at 24. The lengths still add up, so the MD5
    // has to catch it.
    badMd5[30] ^= 1;
    Bytes longer = good;
    longer.push_back(0);
    Bytes shorter(good.begin(), good.end() - 1);
    Bytes bigTail = good;
    Le::Put32(bigTail.data() + 20, 0xFFFFFFF0u);  // its MD5 no longer matches either
    // A backup as older builds wrote it, without the record of its file.
    Bytes unowned(good.begin(), good.end() - 16 - 32);
    // The MD5 is made anew over the remaining 2116 bytes, so the missing record is what has to be
    // noticed.
    const auto unownedMd5 = Hash::MD5Digest(unowned.data(), unowned.size());
    unowned.insert(unowned.end(), unownedMd5.begin(), unownedMd5.end());
    // The record names another file (its MD5 made to match).
    Bytes otherFile(good.begin(), good.end() - 16);
    // The body is 2148 bytes long, so the record starts at 2116 and the changed byte is at 2124.
    otherFile[otherFile.size() - 32 + 8] ^= 1;  // the inode
    const auto otherMd5 = Hash::MD5Digest(otherFile.data(), otherFile.size());
    otherFile.insert(otherFile.end(), otherMd5.begin(), otherMd5.end());
    const Case cases[] = {{"MD5 mismatch", badMd5},
                          {"one byte more", longer},
                          {"one byte less", shorter},
                          {"tail length beyond the file", bigTail},
                          {"empty", {}},
                          {"no record of its file", unowned},
                          {"made for another file", otherFile}};
    for (const Case& c : cases) {
        WriteFile(backup_, c.backup);
        EXPECT_FALSE(Restore()) << c.name;
        EXPECT_EQ(ReadFile(path_), changed) << c.name << ": the archive stays as found";
        EXPECT_FALSE(Testing::TempDir::Exists(backup_)) << c.name;
    }

    // Opened without write access, a valid backup cannot be applied and goes.
    WriteFile(backup_, good);
    EXPECT_FALSE(Restore(false));
    EXPECT_EQ(ReadFile(path_), changed);
    EXPECT_FALSE(Testing::TempDir::Exists(backup_));
}

TEST_F(WriteCacheBackup, NoSaveOverAStaleBackupOrForAnArchiveNotOpenForWriting) {
    {
        OpenArchive readOnly(path_, true, false);
        EXPECT_FALSE(SaveWriteCacheBackup(readOnly.archive));
        EXPECT_FALSE(Testing::TempDir::Exists(backup_));
    }
    WriteFile(backup_, Bytes{'s', 't', 'a', 'l', 'e'});
    {
        OpenArchive open(path_, true);
        // The stale backup may be the sole means of undoing an earlier change, so the save must
        // fail and leave it as it is.
        EXPECT_FALSE(SaveWriteCacheBackup(open.archive));
    }
    EXPECT_EQ(ReadFile(backup_), (Bytes{'s', 't', 'a', 'l', 'e'})) << "the stale backup waits for the next opening";
    DeleteWriteCacheBackup(path_.c_str());
    EXPECT_FALSE(Testing::TempDir::Exists(backup_));
}

// The writing process is killed with SIGKILL after each step of the change;
// the next opening restores the archive byte for byte.
TEST_F(WriteCacheBackup, AChangeKilledAtAnyStepIsRolledBack) {
    // Round 0 kills the child right after the save, with the archive still unchanged; the restore
    // must succeed all the same and use up the backup.
    for (int killAfter = 0; killAfter <= 4; ++killAfter) {
        WriteFile(path_, original_);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            {
                OpenArchive open(path_, true);
                // The child leaves through _exit, so it does not return into the test framework;
                // status 3 tells the parent that the save failed.
                if (!SaveWriteCacheBackup(open.archive)) ::_exit(3);
            }
            for (int step = 1; step <= killAfter; ++step) ChangeStep(path_, step);
            ::raise(SIGKILL);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "step " << killAfter << ": the child ended with status " << status;
        ASSERT_TRUE(Testing::TempDir::Exists(backup_)) << "step " << killAfter;
        EXPECT_TRUE(Restore()) << "step " << killAfter;
        EXPECT_EQ(ReadFile(path_), original_) << "step " << killAfter;
        EXPECT_FALSE(Testing::TempDir::Exists(backup_)) << "step " << killAfter;
    }
}

}  // namespace
