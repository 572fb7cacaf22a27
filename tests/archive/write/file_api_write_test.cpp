/*
 * Exercises the writing calls of the file API on real files in a temporary folder: making
 * archives, adding, replacing, deleting, copying and rewriting files, and extracting them to disk.
 * The usual path is to create an archive, add files through Put, close it, open it again and
 * compare what Load returns with a freshly made Bytes pattern, so the check covers what reached
 * the disk and not what an open handle remembers. A few tests build a VellioArchive in memory
 * instead and drive the hash and block table functions directly. Archive settings are reset around
 * each test, while the umask and the file layer stack are put back by the tests that change them.
 */
#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/table/archive_tables.h"
#include "archive/table/le_bytes.h"
#include "archive/table/table_writer.h"
#include "archive/crypt/name_hash.h"
#include "archive/write/archive_writing.h"
#include "archive/write/file_copy.h"
#include "archive/write/file_create.h"
#include "archive/write/file_delete.h"
#include "archive/write/space_allocator.h"
#include "core/file/file_stack.h"
#include "core/file/file_types.h"
#include "tests/archive/builder/archive_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

// Test content that can be made again from its length and seed, so no test has to keep a copy.
// Bytes(3, 1) is 1, 8, 15. The i / 251 term breaks the repeat that i * 7 alone would have every
// 256 bytes: with seed 3, byte 0 is 3 but byte 256 is 4, so a block read back from the wrong
// offset does not compare equal by chance.
std::vector<uint8_t> Bytes(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    }
    return out;
}

// Reads through the standard library and not through the API under test, so a fault in the API's
// own reading cannot hide one in its writing. A file that cannot be opened gives an empty string,
// the same as an empty file; callers compare with content that is not empty.
std::string ReadDisk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test a clean start: the settings are reset before and after it, and gtest builds a
// new fixture object per test, so the folder is new too and archive names may repeat between
// tests.
class FileApiWrite : public ::testing::Test {
protected:
    void SetUp() override { ResetArchiveSettingsForTesting(); }
    void TearDown() override { ResetArchiveSettingsForTesting(); }

    // Creates an empty archive in the test's folder and returns its open handle. A failure is
    // recorded without ending the test, and the handle is then whatever the call left there, 0 if
    // it did not touch it.
    HVARCHIVE Create(const std::string& file) {
        HVARCHIVE archive = 0;
        EXPECT_TRUE(VFileCreateArchive((m_dir.path() + "/" + file).c_str(), 0, 0, &archive, nullptr));
        return archive;
    }
    // Adds one whole file: create with the exact size, write once, close. It returns false and
    // asserts nothing, so tests can use it for refusals and call it from other threads.
    static bool Put(HVARCHIVE archive, const char* name, const std::vector<uint8_t>& data, uint32_t flags) {
        HVFILE file = nullptr;
        if (!VFileCreateFile(archive, name, static_cast<uint32_t>(data.size()), flags, &file)) {
            return false;
        }
        // An empty file has nothing to write, so its creation alone counts as success. The result
        // is kept until after the close, so that the handle is released when the write fails as
        // well.
        const bool ok = data.empty() || VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()));
        VFileCloseFile(file);
        return ok;
    }
    // Copies the loaded file into a vector and gives the library's buffer back at once, so callers
    // have nothing to free. A failed load and an empty file both come back as an empty vector;
    // comparing with a pattern that is not empty tells a failure apart.
    static std::vector<uint8_t> Load(HVARCHIVE archive, const char* name) {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (!VFileLoadFile(archive, name, &buffer, &size, 0, 0)) {
            return {};
        }
        std::vector<uint8_t> out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
        VFileUnloadFile(buffer);
        return out;
    }

    // As a member of the fixture it outlives the body of the test, so paths built from it stay
    // usable until the fixture is destroyed.
    Testing::TempDir m_dir{"vlq-file-api"};
};

// Follows a file from an archive to the disk: stored under a name with a backslash, loaded with a
// forward slash, then written out through archive handle 0, which makes a plain file on disk.
TEST_F(FileApiWrite, ExtractionToDiskAsTheBootstrapperDoesIt) {
    const std::string path = m_dir.path() + "/pkg.vlq";
    HVARCHIVE archive = Create("pkg.vlq");
    const std::vector<uint8_t> data = Bytes(100000, 3);
    ASSERT_TRUE(Put(archive, "bin\\tool", data, 0x200));
    ASSERT_TRUE(VFileCloseArchive(archive));
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 1, 0x800, &archive));

    // The package itself opened as a plain file from disk answers 2.
    HVFILE plain = nullptr;
    EXPECT_EQ(VFileOpenFile(0, path.c_str(), 9, &plain), 2);
    VFileCloseFile(plain);

    // With the mask at 0, the permission bits checked below are the ones the library asked for; a
    // usual mask such as 022 would clear the world-write bit by itself and hide a wrong mode. The
    // mask belongs to the whole process, so it is put back once the file is closed.
    const mode_t old = umask(0);  // even with no mask, nothing is world-writable
    const std::string target = m_dir.path() + "/out/bin/tool";
    const std::vector<uint8_t> back = Load(archive, "bin/tool");
    ASSERT_EQ(back, data);
    HVFILE file = nullptr;
    // Neither out nor out/bin exists yet, so this one call has to make both folders as well as the
    // file.
    ASSERT_TRUE(VFileCreateFile(0, target.c_str(), static_cast<uint32_t>(back.size()), 3, &file));
    // The size passed at creation is only announced: a file on disk reports the bytes written so
    // far, 0 here and 100000 after the write.
    EXPECT_EQ(VFileGetFileSize(file), 0);
    ASSERT_TRUE(VFileWriteFile(file, back.data(), static_cast<uint32_t>(back.size())));
    EXPECT_EQ(VFileGetFileSize(file), static_cast<int64_t>(back.size()));
    VFileCloseFile(file);
    umask(old);
    EXPECT_EQ(ReadDisk(target), std::string(back.begin(), back.end()));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);  // extracted programs stay executable
    ASSERT_EQ(stat((m_dir.path() + "/out/bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);

    // Flags 3 truncate an existing file; flags 2 refuse it.
    ASSERT_TRUE(VFileCreateFile(0, target.c_str(), 3, 3, &file));
    EXPECT_EQ(VFileGetFileSize(file), 0);
    ASSERT_TRUE(VFileWriteFile(file, "abc", 3));
    EXPECT_EQ(VFileGetFileSize(file), 3);
    VFileCloseFile(file);
    EXPECT_EQ(ReadDisk(target), "abc");
    // The file holds "abc" from the step before, so flags 2 meet an existing name and the call
    // fails.
    EXPECT_FALSE(VFileCreateFile(0, target.c_str(), 3, 2, &file));
    EXPECT_TRUE(VFileCloseArchive(archive));
}

// Checks that a reopen neither truncates nor loses its place, once for an archive in the middle of
// a session and once for a plain file on disk.
TEST_F(FileApiWrite, AReopenNeverEmptiesAFileItsOpenMade) {
    // A new archive and an extracted file were both made by truncating
    // opens; reopening them must keep what was written since.
    const std::string path = m_dir.path() + "/reopen.vlq";
    HVARCHIVE archive = Create("reopen.vlq");
    ASSERT_TRUE(Put(archive, "kept.bin", Bytes(50000, 9), 0x200));
    // The reopen falls between two additions. kept.bin shows that the bytes already written
    // survive it, later.bin that the archive can still be written to afterwards.
    VFileReopenArchiveFile(archive);
    ASSERT_TRUE(Put(archive, "later.bin", Bytes(3000, 4), 0x200));
    ASSERT_TRUE(VFileCloseArchive(archive));
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 1, 0x800, &archive));
    EXPECT_EQ(Load(archive, "kept.bin"), Bytes(50000, 9));
    EXPECT_EQ(Load(archive, "later.bin"), Bytes(3000, 4));
    EXPECT_TRUE(VFileCloseArchive(archive));

    const std::string target = m_dir.path() + "/out/made.txt";
    HVFILE file = nullptr;
    ASSERT_TRUE(VFileCreateFile(0, target.c_str(), 6, 3, &file));
    ASSERT_TRUE(VFileWriteFile(file, "abc", 3));
    ASSERT_TRUE(VFileReopenFile(file));
    // Written without a seek in between, "def" has to land at offset 3. A truncating reopen would
    // leave only the second part, and one that went back to the start would leave "def" in place
    // of "abc".
    ASSERT_TRUE(VFileWriteFile(file, "def", 3));
    VFileCloseFile(file);
    EXPECT_EQ(ReadDisk(target), "abcdef");
}

// Tries to create over a pipe, over a folder and below a plain file, then checks that the pipe is
// still a pipe and the plain file still holds its one byte.
TEST_F(FileApiWrite, OnlyARegularFileIsMadeOrReplaced) {
    ASSERT_EQ(mkdir((m_dir.path() + "/out").c_str(), 0755), 0);
    const std::string fifo = m_dir.path() + "/out/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkdir((m_dir.path() + "/out/folder").c_str(), 0755), 0);
    std::ofstream(m_dir.path() + "/out/plain") << "x";
    // Refused at once (nothing reads the pipe, so a blocking open would
    // hang), and a name below a plain file never makes a folder walk.
    for (const std::string name : {"pipe", "folder", "plain/below"}) {
        SCOPED_TRACE(name);
        HVFILE file = nullptr;
        EXPECT_FALSE(VFileCreateFile(0, (m_dir.path() + "/out/" + name).c_str(), 1, 3, &file));
        EXPECT_EQ(file, nullptr);
    }
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(ReadDisk(m_dir.path() + "/out/plain"), "x");
}

// Covers names resolved against the base path as well as absolute ones. The refusal goes by the
// parts of the name and not only by where it ends up: "a//b" and "./a" would stay inside the
// folder and are refused all the same.
TEST_F(FileApiWrite, NamesThatWouldLeaveTheirFolderAreRefused) {
    ASSERT_TRUE(VFileSetBasePath(m_dir.path().c_str()));
    // Where "../escaped" would land, one level above the base path. It is looked for after all the
    // refusals, since a call could report failure and still have left a file behind.
    const std::string outside = m_dir.path() + "/../escaped";
    for (const char* name : {"../escaped", "a/../../escaped", "a\\..\\..\\escaped", "a//b", "./a", "", "a/./b"}) {
        SCOPED_TRACE(name);
        HVFILE file = nullptr;
        EXPECT_FALSE(VFileCreateFile(0, name, 1, 3, &file));
        EXPECT_EQ(file, nullptr);
    }
    HVFILE file = nullptr;
    // The same rule for full paths. "/x/../../escaped" climbs out after going in, "\\..\\escaped"
    // does it with backslashes, and the other tails hold an empty, "." or ".." part, or end in a
    // separator.
    for (const char* tail : {"/x/../../escaped", "\\..\\escaped", "/x/./y", "/x//y", "/x/", "/x/.."}) {
        SCOPED_TRACE(tail);
        EXPECT_FALSE(VFileCreateFile(0, (m_dir.path() + tail).c_str(), 1, 3, &file));
        EXPECT_EQ(file, nullptr);
    }
    EXPECT_FALSE(std::ifstream(outside).good());
    // A relative safe name lands under the base path.
    ASSERT_TRUE(VFileCreateFile(0, "rel/inside.txt", 2, 3, &file));
    ASSERT_TRUE(VFileWriteFile(file, "ok", 2));
    VFileCloseFile(file);
    EXPECT_EQ(ReadDisk(m_dir.path() + "/rel/inside.txt"), "ok");
}

// Places a link at both spots where one can matter: "linked" is a folder on the way to the new
// file, "file-link" is the last part of the name itself. The latter is tried as a relative and as
// an absolute path.
TEST_F(FileApiWrite, NoSymbolicLinkIsFollowedWhenCreating) {
    Testing::TempDir elsewhere{"vlq-elsewhere"};
    ASSERT_TRUE(VFileSetBasePath(m_dir.path().c_str()));
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (m_dir.path() + "/linked").c_str()), 0);
    // The link points at a name that does not exist, so an open that followed it would create
    // victim in the other folder. That is why the absence of victim is enough to show that the
    // link was not followed.
    ASSERT_EQ(symlink((elsewhere.path() + "/victim").c_str(), (m_dir.path() + "/file-link").c_str()), 0);
    HVFILE file = nullptr;
    EXPECT_FALSE(VFileCreateFile(0, "linked/planted.txt", 1, 3, &file));
    EXPECT_FALSE(VFileCreateFile(0, "file-link", 1, 3, &file));
    EXPECT_FALSE(VFileCreateFile(0, (m_dir.path() + "/file-link").c_str(), 1, 3, &file));
    EXPECT_FALSE(std::ifstream(elsewhere.path() + "/planted.txt").good());
    EXPECT_FALSE(std::ifstream(elsewhere.path() + "/victim").good());
}

// Where a file is swapped in at the path between the walk that made the
// file and the handle: the handle is the file made (its descriptor is
// handed down, the path is not opened again), so the bytes never reach the
// planted file and the creation does not fail.
std::string g_swapPath;
// A file layer that plays the other process. On an open of the armed path it renames the file just
// made to "<path>.made", puts a different file in its place and passes the operation on unchanged.
// The armed path is cleared first, so the swap happens once; while it is empty, only an open with
// an empty path could match it.
bool SwapOnOpen(Valdrex::File::Layer** self, Valdrex::File::OperationBlock* b) {
    if (b->path != nullptr && g_swapPath == b->path) {
        g_swapPath.clear();
        const std::string path = b->path;
        std::rename(path.c_str(), (path + ".made").c_str());
        std::ofstream(path) << "planted";
    }
    return Valdrex::File::DispatchNext(self, b);
}

// Arms the swap, creates a file and then looks at which of the two files received the bytes.
TEST_F(FileApiWrite, TheHandleIsTheFileTheWalkMade) {
    using namespace Valdrex::File;
    // Only the open slot is filled, with the operation number divided by 4 as its index; the
    // others stay null. The table is static, so it outlives the time its address is on the layer
    // stack.
    static const OperationTable swapping = [] {
        OperationTable t{};
        t[FILEOP_OPEN / 4] = &SwapOnOpen;
        return t;
    }();
    ASSERT_TRUE(VFileSetBasePath(m_dir.path().c_str()));
    const std::string target = m_dir.path() + "/made/new.txt";
    g_swapPath = target;
    PushLayer(GetStackTop(), &swapping);
    HVFILE file = nullptr;
    // The result is kept and asserted only after the layer has been popped. An ASSERT here would
    // return from the test with the layer still on the stack, where later tests would open files
    // through it.
    const bool made = VFileCreateFile(0, "made/new.txt", 5, 3, &file);
    PopLayer(GetStackTop(), &swapping);
    g_swapPath.clear();
    ASSERT_TRUE(made) << VFileGetLastError();
    ASSERT_TRUE(VFileWriteFile(file, "bytes", 5));
    VFileCloseFile(file);
    // The bytes are in the renamed file, so the handle follows the file and not its name. The next
    // check also proves that the swap took place: without it the target would hold "bytes" and
    // there would be no planted text.
    EXPECT_EQ(ReadDisk(target + ".made"), "bytes");
    EXPECT_EQ(ReadDisk(target), "planted");
}

// Adding a name twice fails with flags 0 and replaces the file with flag 1. Names match without
// regard to case, so "A.TXT" replaces "a.txt".
TEST_F(FileApiWrite, ExistingNamesNeedTheReplaceFlag) {
    const std::string path = m_dir.path() + "/names.vlq";
    HVARCHIVE archive = Create("names.vlq");
    ASSERT_TRUE(Put(archive, "a.txt", Bytes(10, 1), 0));
    EXPECT_FALSE(Put(archive, "a.txt", Bytes(20, 2), 0));
    // The listfile read back below ends each name with a line break, so a name that holds one
    // could not be listed as a single entry.
    EXPECT_FALSE(Put(archive, "bad\nname", Bytes(1, 2), 0));
    ASSERT_TRUE(Put(archive, "A.TXT", Bytes(30, 3), 1));
    ASSERT_TRUE(VFileCloseArchive(archive));
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
    // Bytes(30, 3) is the content of the third Put. The refused second one, 20 bytes from seed 2,
    // must have left no trace, and the old spelling of the name still finds the file.
    EXPECT_EQ(Load(archive, "a.txt"), Bytes(30, 3));
    void* listfile = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(VFileLoadFile(archive, "(listfile)", &listfile, &size, 0, 0));
    EXPECT_EQ(std::string(static_cast<char*>(listfile), size), "A.TXT\r\n");  // listed once
    VFileUnloadFile(listfile);
    EXPECT_TRUE(VFileCloseArchive(archive));
}

// Takes files out in three ways, deleting the last one, deleting one in the middle and hiding a
// name that was never stored, then reopens the archive to see that only keep.bin is left to read.
TEST_F(FileApiWrite, DeleteMarkersAndCompaction) {
    const std::string path = m_dir.path() + "/delete.vlq";
    HVARCHIVE archive = Create("delete.vlq");
    ASSERT_TRUE(Put(archive, "keep.bin", Bytes(5000, 1), 0x200));
    ASSERT_TRUE(Put(archive, "gone.bin", Bytes(7000, 2), 0));
    ASSERT_TRUE(Put(archive, "last.bin", Bytes(3000, 3), 0));
    VellioArchive* a = GetArchivePtr(archive, false);
    // Block 2 belongs to last.bin, the third file added. The entry is copied before the delete
    // because its position is compared with the append position afterwards.
    const BlockEntry last = GetBlockEntry(a, 2);
    EXPECT_EQ(VFileDeleteFile(archive, "last.bin", 0), 1);
    EXPECT_EQ(a->appendPosition, last.position);  // the data that ended the archive gave its room back
    EXPECT_EQ(VFileDeleteFile(archive, "gone.bin", 0), 1);
    // Deleting the same name again changes nothing and reports that the file is not found, so a
    // caller can tell a repeat from a bad argument.
    EXPECT_EQ(VFileDeleteFile(archive, "gone.bin", 0), 0);
    EXPECT_EQ(VFileGetLastError(), VFILE_ERROR_FILE_NOT_FOUND);
    // Flags the call does not accept are refused before anything is removed: keep.bin is still
    // whole after the reopen.
    EXPECT_EQ(VFileDeleteFile(archive, "keep.bin", 2), 0);
    EXPECT_EQ(VFileGetLastError(), VFILE_ERROR_INVALID_PARAMETER);
    // The name needs no stored file. After the reopen, opening hidden.bin gives the same answer as
    // a name that is not there at all.
    ASSERT_TRUE(VFileCreateDeleteMarker(archive, "hidden.bin"));
    ASSERT_TRUE(VFileCloseArchive(archive));

    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
    EXPECT_EQ(Load(archive, "keep.bin"), Bytes(5000, 1));
    HVFILE file = nullptr;
    EXPECT_EQ(VFileOpenFile(archive, "gone.bin", 0, &file), 0);
    EXPECT_EQ(VFileOpenFile(archive, "last.bin", 0, &file), 0);
    EXPECT_EQ(VFileOpenFile(archive, "hidden.bin", 0, &file), 0);
    EXPECT_EQ(VFileGetLastError(), VFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(VFileCloseArchive(archive));
}

// Builds the tables by hand with blocks 0, 1 and 2 for a, b and c, where block 1 carries no flags
// and is therefore removed. Two blocks remain and c's index moves from 2 to 1.
TEST_F(FileApiWrite, CompactionMarksEntriesOfRemovedBlocksDeleted) {
    VellioArchive archive;
    archive.hashTable = MakeHashTable(8);
    const char* names[] = {"a", "b", "c"};
    for (uint32_t i = 0; i < 3; ++i) {
        PlaceHashEntry(&archive.hashTable, names[i], 0, 0, i);
        BlockEntry e;
        e.position = 100 * i;
        e.storedSize = e.fileSize = i == 1 ? 0 : 10;
        e.flags = i == 1 ? 0u : static_cast<uint32_t>(BLOCK_FLAG_EXISTS);
        archive.blockTable.push_back(e);
    }
    EXPECT_EQ(CompactBlockTable(&archive), 2u);
    EXPECT_EQ(archive.hashTable[static_cast<std::size_t>(LookupHashEntry(archive.hashTable, "c", 0, 0, false))].blockIndex, 1u);
    // Had b kept its old index 1 after the move, it would now lead to c's block, so a lookup of b
    // would quietly return the wrong file. Its entry has to go along with its block.
    EXPECT_EQ(LookupHashEntry(archive.hashTable, "b", 0, 0, false), -1);  // no longer names c's data
    // Pairs of a count and the table size expected for it. Each size is a power of two larger than
    // the count, so at least one slot stays free, even for 0xFFFF entries in 0x10000 slots. It is
    // not simply the next power of two: 100 entries get 256 slots, not 128.
    for (const auto& c : std::vector<std::pair<uint32_t, uint32_t>>{{0, 4}, {3, 4}, {0x8000, 0x10000}, {0xFFFF, 0x10000},
                                                                    {0x10000, 0x20000}, {100, 256}}) {
        EXPECT_EQ(HashTableSizeFor(c.first), c.second) << c.first;
    }
}

// Checks the arithmetic at the edge of the size limit, on an archive object that has no file
// behind it.
TEST_F(FileApiWrite, AReservationPastTheLimitFails) {
    VellioArchive archive;
    Valdrex::Vellio::Le::Put16(archive.header + 12, 0);  // version 0: a 32-bit limit
    archive.hashTable = MakeHashTable(4);
    archive.appendPosition = 0xFFFF0000ull;  // already past the limit: the room left is negative
    // Even a single byte has to be refused here. If the negative room were treated as an unsigned
    // number it would look huge, and the reservation would pass.
    EXPECT_FALSE(ReserveFileSpace(&archive, 1));
    archive.appendPosition = 1000;
    EXPECT_TRUE(ReserveFileSpace(&archive, 1000));
    EXPECT_FALSE(ReserveFileSpace(&archive, 0xFFFF0000ull));
    // Only the successful call is counted. A refused reservation must leave the total alone, or it
    // would hold back room that no file is going to use.
    EXPECT_EQ(archive.reservedBytes, 1000);
}

// Copies one open source file three times into another archive: whole, from an offset on, and with
// the fast copy. The same handle serves all three, so no copy may depend on where the one before
// it stopped reading.
TEST_F(FileApiWrite, CopiesSlowAndFastReadBack) {
    const std::string path = m_dir.path() + "/copy.vlq";
    HVARCHIVE from = Create("from.vlq");
    const std::vector<uint8_t> data = Bytes(300000, 9);
    ASSERT_TRUE(Put(from, "big.bin", data, 0x200));
    ASSERT_TRUE(VFileCloseArchive(from));
    ASSERT_TRUE(VFileOpenArchive((m_dir.path() + "/from.vlq").c_str(), 0, 0x800, &from));
    HVARCHIVE to = Create("copy.vlq");
    HVFILE source = nullptr;
    ASSERT_EQ(VFileOpenFile(from, "big.bin", 0, &source), 1);
    EXPECT_TRUE(VFileCopyFileSlow(source, to, "slow.bin", 0x200, 0));
    // The last argument is the offset to start from: of 300000 bytes, the final 200000 are copied.
    EXPECT_TRUE(VFileCopyFileSlow(source, to, "tail.bin", 0, 100000));
    // The source is sectored and the flags passed here are 0, yet the content has to read back the
    // same.
    EXPECT_TRUE(VFileCopyFileFast(source, to, "fast.bin", 0, 0));
    VFileCloseFile(source);
    ASSERT_TRUE(VFileCloseArchive(to));
    ASSERT_TRUE(VFileCloseArchive(from));
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &to));
    EXPECT_EQ(Load(to, "slow.bin"), data);
    EXPECT_EQ(Load(to, "fast.bin"), data);
    EXPECT_EQ(Load(to, "tail.bin"), std::vector<uint8_t>(data.begin() + 100000, data.end()));
    EXPECT_TRUE(VFileCloseArchive(to));
}

// Reserves 100 bytes for user data when the archive is created, fills them, and checks after a
// reopen that both the block and a normal file added behind it are intact.
TEST_F(FileApiWrite, UserDataBlockIsWrittenAndReadBack) {
    const std::string path = m_dir.path() + "/user.vlq";
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 100, &archive, nullptr));
    HVFILE file = nullptr;
    // One byte more than was reserved is refused, and the refusal does not use up the block: the
    // call with exactly 100 succeeds right after it.
    EXPECT_FALSE(VFileCreateArchiveUserData(archive, 101, &file));
    ASSERT_TRUE(VFileCreateArchiveUserData(archive, 100, &file));
    const std::vector<uint8_t> data = Bytes(100, 4);
    ASSERT_TRUE(VFileWriteFile(file, data.data(), 100));
    VFileCloseFile(file);
    ASSERT_TRUE(Put(archive, "after.bin", Bytes(50, 5), 0));
    ASSERT_TRUE(VFileCloseArchive(archive));
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
    ASSERT_TRUE(VFileOpenArchiveUserData(archive, &file));
    std::vector<uint8_t> back(100);
    uint32_t count = 0;
    ASSERT_TRUE(VFileReadFile(file, back.data(), 100, &count));
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(back, data);
    VFileCloseFile(file);
    EXPECT_EQ(Load(archive, "after.bin"), Bytes(50, 5));
    EXPECT_TRUE(VFileCloseArchive(archive));
}

}  // namespace

namespace {

// Compares the stored hash table byte for byte with one made by the test builder, which catches a
// table that the library can read back itself but that is laid out differently from what is
// expected.
TEST_F(FileApiWrite, TheHashTableMatchesTheIndependentBuilder) {
    const std::string path = m_dir.path() + "/tables.vlq";
    HVARCHIVE archive = Create("tables.vlq");
    for (const char* name : {"c.bin", "a.bin", "dir/b.bin"}) {
        ASSERT_TRUE(Put(archive, name, Bytes(100, 1), 0));
    }
    ASSERT_TRUE(VFileCloseArchive(archive));
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Makes sure the two header fields read next, which end at byte 28, lie within the file. It
    // asserts because going on would read past the vector.
    ASSERT_GE(bytes.size(), 44u);
    const uint32_t hashAt = Le::Get32(bytes.data() + 16);
    const uint32_t count = Le::Get32(bytes.data() + 24);
    EXPECT_EQ(count, 8u);  // 5 blocks: the three files, the listfile and the attributes
    // Each entry takes 16 bytes, so 8 slots are 128 bytes. The product is worked out in 64 bits,
    // so that a damaged count cannot wrap around and slip past the check before the range is cut
    // out below.
    ASSERT_LE(hashAt + 16ull * count, bytes.size());
    ArchiveTest::Builder builder;
    // Blocks in creation order; the rebuild places names in listfile order.
    const std::vector<ArchiveTest::HashSpec> entries = {
        {"(listfile)", 0, 0, 3}, {"(attributes)", 0, 0, 4}, {"a.bin", 0, 0, 1}, {"c.bin", 0, 0, 0},
        {"dir\\b.bin", 0, 0, 2}};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + hashAt, bytes.begin() + hashAt + 16 * count),
              builder.HashTableBytes(count, entries, true));
}

}  // namespace

namespace {

// Runs a second session on a closed archive, in both header versions: delete one file, add
// another, leave the third alone. Reading back then checks all three outcomes.
TEST_F(FileApiWrite, AnExistingArchiveOpenedForWritingKeepsItsFilesAndTakesNewOnes) {
    for (const bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "version 3" : "version 1");
        const std::string path = m_dir.path() + (v3 ? "/grow3.vlq" : "/grow1.vlq");
        CreateParams params;
        params.wantV3 = v3 ? 1 : 0;
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
        ASSERT_TRUE(Put(archive, "old.bin", Bytes(20000, 1), 0x200));
        ASSERT_TRUE(Put(archive, "drop.bin", Bytes(9000, 2), 0));
        ASSERT_TRUE(VFileCloseArchive(archive));

        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x10 | 0x800, &archive));
        EXPECT_EQ(VFileDeleteFile(archive, "drop.bin", 0), 1);
        ASSERT_TRUE(Put(archive, "new.bin", Bytes(30000, 3), 0x200));
        ASSERT_TRUE(VFileCloseArchive(archive));

        // Every check is made twice, with two sets of open flags, so that both ways of opening
        // agree on what the session left.
        for (const uint32_t flags : {0x800u, 0xC00u}) {
            ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, flags, &archive));
            EXPECT_EQ(Load(archive, "old.bin"), Bytes(20000, 1));
            EXPECT_EQ(Load(archive, "new.bin"), Bytes(30000, 3));
            HVFILE file = nullptr;
            EXPECT_EQ(VFileOpenFile(archive, "drop.bin", 0, &file), 0);
            void* listfile = nullptr;
            uint32_t size = 0;
            ASSERT_TRUE(VFileLoadFile(archive, "(listfile)", &listfile, &size, 0, 0));
            // The whole text is compared, so drop.bin must be gone from it. The names come in
            // sorted order: new.bin stands first although old.bin was added a session earlier.
            EXPECT_EQ(std::string(static_cast<char*>(listfile), size), "new.bin\r\nold.bin\r\n");
            VFileUnloadFile(listfile);
            EXPECT_TRUE(VFileCloseArchive(archive));
        }
    }
}

// No backup covers bytes rewritten in place, but a session killed after
// such a rewrite still rolls every other file back: the file added in it
// is gone and the files it did not touch read as before.
TEST_F(FileApiWrite, AKillAfterAnInPlaceRewriteRollsTheOtherFilesBack) {
    const std::string path = m_dir.path() + "/killed.vlq";
    HVARCHIVE archive = Create("killed.vlq");
    ASSERT_TRUE(Put(archive, "place.bin", Bytes(20000, 1), 0x200));
    ASSERT_TRUE(Put(archive, "other.bin", Bytes(9000, 2), 0x200));
    ASSERT_TRUE(VFileCloseArchive(archive));
    // The session runs in a child process because it has to die without closing the archive, which
    // no code inside the test process could imitate without ending the tests as well.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HVARCHIVE a = 0;
        HVFILE file = nullptr;
        const std::vector<uint8_t> rewritten = Bytes(7000, 3);
        // The new file is added before the rewrite, so both kinds of change are pending when the
        // process dies. Any step that fails ends the child with status 3, which the parent can
        // tell from the kill it expects.
        if (!VFileOpenArchive(path.c_str(), 0, 0x810, &a) || !Put(a, "added.bin", Bytes(30000, 4), 0x200) ||
            VFileOpenFile(a, "place.bin", 0x200, &file) != 1 ||
            !VFileWriteFile(file, rewritten.data(), static_cast<uint32_t>(rewritten.size()))) {
            // _exit skips destructors and exit handlers. The child has a copy of the parent's
            // state, including the temporary folder object, and a normal exit could run clean-up
            // meant for the parent.
            _exit(3);
        }
        // SIGKILL cannot be caught, so no close and no buffered write follows. The _exit(4) after
        // it is reached only if the signal could not be raised.
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that failed during its preparation must not pass for a killed one, since the checks
    // below would then describe a session that never got that far.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with status " << status;
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive)) << VFileGetLastError();
    EXPECT_EQ(Load(archive, "other.bin"), Bytes(9000, 2));
    // Load is also empty for an empty file, but added.bin was given 30000 bytes, so an empty
    // result means that it is no longer there or cannot be read.
    EXPECT_TRUE(Load(archive, "added.bin").empty());
    HVFILE place = nullptr;
    EXPECT_EQ(VFileOpenFile(archive, "place.bin", 0, &place), 1) << "still named, its bytes are not vouched for";
    VFileCloseFile(place);
    EXPECT_TRUE(VFileCloseArchive(archive));
}

// Rewrites place.bin with less data than it had, for files stored whole and in sectors and for
// several checksum chunk sizes, then reads it before the close and after a reopen. Shorter data
// leaves old bytes behind it, so a reader that looks for the checksums where the longer file had
// them would find stale ones.
TEST_F(FileApiWrite, AnInPlaceRewriteToAShorterLengthKeepsItsChunkMD5sRightBehindTheNewData) {
    struct Case {
        const char* label;
        uint32_t flags;
        int32_t chunk;
        // Length of the new content. With sectors of 4096, the first 20000 bytes fill five
        // sectors, 7000 bytes fill two (4096 and 2904) and 3000 bytes fit into one, which the last
        // case is for.
        std::size_t shorter;
    };
    const Case cases[] = {
        {"whole, chunks of 512", 0, 512, 7000},
        {"whole, chunks of 4096", 0, 4096, 7000},
        {"whole, one chunk", 0, 65536, 7000},
        {"sectored, chunks of 512", 0x200, 512, 7000},
        {"sectored, chunks of 4096", 0x200, 4096, 7000},
        {"sectored, one chunk", 0x200, 65536, 7000},
        {"sectored to a single unit", 0x200, 512, 3000},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The counter gives each case an archive of its own, so a failure in one cannot carry over
        // into the next.
        const std::string path = m_dir.path() + "/in-place" + std::to_string(++n) + ".vlq";
        CreateParams params;
        params.sectorSize = 4096;
        params.chunkSize = c.chunk;
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
        ASSERT_TRUE(Put(archive, "place.bin", Bytes(20000, 1), c.flags));
        ASSERT_TRUE(Put(archive, "after.bin", Bytes(9000, 2), c.flags));
        ASSERT_TRUE(VFileCloseArchive(archive));

        const std::vector<uint8_t> shorter = Bytes(c.shorter, 3);
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x10 | 0x800, &archive));
        HVFILE file = nullptr;
        ASSERT_EQ(VFileOpenFile(archive, "place.bin", 0x200, &file), 1);
        ASSERT_TRUE(VFileWriteFile(file, shorter.data(), static_cast<uint32_t>(shorter.size())));
        VFileCloseFile(file);
        // Reads while the writing session is still open, so the entry held in memory must already
        // describe the shorter file.
        EXPECT_EQ(Load(archive, "place.bin"), shorter) << "before the close";
        ASSERT_TRUE(VFileCloseArchive(archive));

        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
        EXPECT_EQ(Load(archive, "place.bin"), shorter);
        // after.bin was added next after place.bin, so it is the file that a rewrite running past
        // its room would be likely to damage.
        EXPECT_EQ(Load(archive, "after.bin"), Bytes(9000, 2));
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
}

}  // namespace

namespace {

// Opens a plain folder as an archive and creates files through it. Names that climb out or start
// at the root are refused, whichever separator they use.
TEST_F(FileApiWrite, DirectoryArchivesCreateFilesOnlyBelowTheirFolder) {
    const std::string folder = m_dir.path() + "/tree";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    HVARCHIVE archive = 0;
    ASSERT_TRUE(VFileOpenArchive(folder.c_str(), 0, 0, &archive));
    HVFILE file = nullptr;
    for (const char* bad : {"../out.txt", "/abs.txt", "a/../../out.txt", "a\\..\\..\\out.txt"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(VFileCreateFile(archive, bad, 1, 0, &file));
    }
    // The folder is tree, inside the test's own folder, so "../out.txt" would appear right here.
    EXPECT_FALSE(std::ifstream(m_dir.path() + "/out.txt").good());
    // The backslash counts as a separator and sub does not exist yet, so the call has to make that
    // folder first; the file is then found on disk as tree/sub/in.txt.
    ASSERT_TRUE(VFileCreateFile(archive, "sub\\in.txt", 2, 0, &file));
    ASSERT_TRUE(VFileWriteFile(file, "in", 2));
    VFileCloseFile(file);
    EXPECT_EQ(ReadDisk(folder + "/sub/in.txt"), "in");
    EXPECT_TRUE(VFileCloseArchive(archive));
}

}  // namespace

namespace {

// Puts two names that share a home slot into a table of 8, deletes the first and checks that the
// second is still found.
TEST_F(FileApiWrite, DeletingInAProbeChainKeepsLaterNamesFindable) {
    VellioArchive archive;
    archive.hashTable = MakeHashTable(8);
    // Two names with the same home slot form a chain.
    std::string first;
    std::string second;
    // Looks for any two names whose hashes agree in the low three bits, the home slot in a table
    // of 8. Nine names are enough to be sure of a pair, so 200 always give one. The break leaves
    // only the inner loop; the outer one stops because second is then filled.
    for (int i = 0; i < 200 && second.empty(); ++i) {
        for (int j = i + 1; j < 200; ++j) {
            const std::string a = "n" + std::to_string(i);
            const std::string b = "n" + std::to_string(j);
            if ((HashName(a.c_str(), 0) & 7) == (HashName(b.c_str(), 0) & 7)) {
                first = a;
                second = b;
                break;
            }
        }
    }
    ASSERT_FALSE(second.empty());
    for (uint32_t i = 0; i < 2; ++i) {
        BlockEntry e;
        e.flags = BLOCK_FLAG_EXISTS;
        ASSERT_TRUE(InsertHashEntry(&archive, i == 0 ? first.c_str() : second.c_str(), e, i));
    }
    const int64_t slot = FindHashEntry(&archive, first.c_str(), false);
    ASSERT_TRUE(DeleteHashSlot(&archive, slot));
    // The slot is marked as deleted and not as empty. A search that started at the shared home
    // slot would end at an empty one and never get to the second name, which was placed further
    // along.
    EXPECT_EQ(archive.hashTable[static_cast<std::size_t>(slot)].blockIndex, kHashEntryDeleted);
    EXPECT_GE(FindHashEntry(&archive, second.c_str(), false), 0);
    EXPECT_EQ(FindHashEntry(&archive, first.c_str(), false), -1);
    // Deleting the slot has to clear the flag in the block table too, or the block would still
    // count as a stored file without any name leading to it.
    EXPECT_FALSE(GetBlockEntry(&archive, 0).flags & BLOCK_FLAG_EXISTS);
}

}  // namespace

namespace {

// Four threads add twelve files each through one shared handle. All 48 are checked after a reopen,
// so lost entries and mixed-up data both show.
TEST_F(FileApiWrite, ThreadsWriteFilesIntoOneArchiveAtOnce) {
    const std::string path = m_dir.path() + "/threads.vlq";
    HVARCHIVE archive = Create("threads.vlq");
    constexpr int kThreads = 4;
    constexpr int kFiles = 12;
    std::vector<std::thread> threads;
    // One counter per thread, with the vector at its full size before any thread starts. No two
    // threads touch the same element, so no lock is needed, and the counters are read only after
    // the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "t" + std::to_string(t) + "/f" + std::to_string(i);
                // Sizes go round 3000, 8000 and 13000, and no two files share a seed: thread 2,
                // file 5 has 13000 bytes from seed 37. Data that ended up under another thread's
                // name therefore fails the comparison from its first byte.
                const std::vector<uint8_t> data = Bytes(3000 + 5000 * (i % 3), static_cast<uint8_t>(t * 16 + i));
                // Alternates between sectored files and files stored without that flag, so that
                // both ways of writing run side by side.
                if (!Put(archive, name.c_str(), data, i % 2 == 0 ? 0x200u : 0u)) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << t;
    }
    ASSERT_TRUE(VFileCloseArchive(archive));
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "t" + std::to_string(t) + "/f" + std::to_string(i);
            EXPECT_EQ(Load(archive, name.c_str()), Bytes(3000 + 5000 * (i % 3), static_cast<uint8_t>(t * 16 + i))) << name;
        }
    }
    EXPECT_TRUE(VFileCloseArchive(archive));
}

}  // namespace

namespace {

// Sectored files written at the same time, interleaved on one thread or
// finished on another, each get their own bytes, and the next file can
// still be created.
TEST_F(FileApiWrite, SectoredFilesWrittenAtTheSameTimeKeepTheirOwnBytes) {
    const std::string path = m_dir.path() + "/interleaved.vlq";
    HVARCHIVE archive = Create("interleaved.vlq");
    const std::vector<uint8_t> a = Bytes(50000, 1);
    const std::vector<uint8_t> b = Bytes(30000, 2);
    const std::vector<uint8_t> c = Bytes(20000, 3);
    HVFILE fa = nullptr;
    HVFILE fb = nullptr;
    ASSERT_TRUE(VFileCreateFile(archive, "a.bin", static_cast<uint32_t>(a.size()), 0x200, &fa));
    ASSERT_TRUE(VFileWriteFile(fa, a.data(), 20000));
    ASSERT_TRUE(VFileCreateFile(archive, "b.bin", static_cast<uint32_t>(b.size()), 0x200, &fb));
    ASSERT_TRUE(VFileWriteFile(fb, b.data(), static_cast<uint32_t>(b.size())));
    VFileCloseFile(fb);
    bool finished = false;
    // The remaining 30000 bytes and the close come from a different thread than the one that
    // created the file. This works only if nothing that was taken at creation has to be released
    // by the same thread.
    std::thread([&] {
        finished = VFileWriteFile(fa, a.data() + 20000, static_cast<uint32_t>(a.size() - 20000));
        VFileCloseFile(fa);
    }).join();
    EXPECT_TRUE(finished);
    std::atomic<bool> created{false};
    // Runs on a new thread, because a lock still held by the main thread might let that same
    // thread in again and so go unnoticed.
    std::thread next([&] { created = Put(archive, "c.bin", c, 0x200); });
    next.join();
    EXPECT_TRUE(created) << "the next file is created, nothing left locked";
    ASSERT_TRUE(VFileCloseArchive(archive));
    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
    EXPECT_EQ(Load(archive, "a.bin"), a);
    EXPECT_EQ(Load(archive, "b.bin"), b);
    EXPECT_EQ(Load(archive, "c.bin"), c);
    // Reading back shows that each file has its content; this looks at the placement itself, which
    // matters here because b.bin was given its room while a.bin was only partly written.
    EXPECT_TRUE(VFileCheckArchiveLayout(archive)) << "no two files share bytes";
    EXPECT_TRUE(VFileCloseArchive(archive));
}

// A close that writes the tables places names in listfile order, so a file whose name is missing
// from that list could easily be dropped. Here it must still be found by name after the session,
// in both header versions.
TEST_F(FileApiWrite, ANameTheListfileLacksSurvivesARewrite) {
    for (const bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "version 3" : "version 1");
        const std::string path = m_dir.path() + (v3 ? "/unlisted3.vlq" : "/unlisted1.vlq");
        CreateParams params;
        params.wantV3 = v3 ? 1 : 0;
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
        ASSERT_TRUE(Put(archive, "listed.bin", Bytes(1000, 1), 0x200));
        ASSERT_TRUE(Put(archive, "unlisted.bin", Bytes(2000, 2), 0x200));
        ASSERT_TRUE(VFileCloseArchive(archive));

        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x10 | 0x800, &archive));
        ASSERT_TRUE(Put(archive, "new.bin", Bytes(3000, 3), 0));
        // As if the stored listfile had not named it.
        VellioArchive* a = GetArchivePtr(archive, false);
        auto& names = a->nameList;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (std::string(names[i].name) == "unlisted.bin") {
                // Erasing moves the later elements down, so the loop ends here and does not go on
                // with an index that now means another name.
                names.erase(names.begin() + static_cast<long>(i));
                break;
            }
        }
        VFileCloseArchive(archive);

        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
        EXPECT_EQ(Load(archive, "listed.bin"), Bytes(1000, 1));
        // The check the test is for: opening by name still leads to the right data, although
        // nothing in the session listed that name. The files before and after this line show that
        // the listed ones are unharmed.
        EXPECT_EQ(Load(archive, "unlisted.bin"), Bytes(2000, 2));
        EXPECT_EQ(Load(archive, "new.bin"), Bytes(3000, 3));
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
}

// Copies one file with and without the request to keep its time, into an archive and to disk, and
// looks at what the copies report.
TEST_F(FileApiWrite, TheSlowCopyTakesTheSourcesTimeWhenAsked) {
    constexpr uint64_t kTime = 0x01D9A1B2C3D4E5F6ull;
    HVARCHIVE from = Create("timed.vlq");
    const std::vector<uint8_t> data = Bytes(5000, 4);
    HVFILE file = nullptr;
    ASSERT_TRUE(VFileCreateFile(from, "timed.bin", static_cast<uint32_t>(data.size()), 0x200, &file));
    // The time is set while the file is still being written, and it must survive the close of both
    // the file and the archive.
    ASSERT_TRUE(VFileSetFileTime(file, kTime));
    ASSERT_TRUE(VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size())));
    VFileCloseFile(file);
    ASSERT_TRUE(VFileCloseArchive(from));
    ASSERT_TRUE(VFileOpenArchive((m_dir.path() + "/timed.vlq").c_str(), 0, 0x800, &from));
    HVFILE source = nullptr;
    ASSERT_EQ(VFileOpenFile(from, "timed.bin", 0, &source), 1);
    // Asserted before any copy is made, so that a time lost while storing the source is not
    // mistaken for a fault of the copy.
    ASSERT_EQ(VFileGetFileTime(source), kTime);

    HVARCHIVE to = Create("timed-copy.vlq");
    EXPECT_TRUE(VFileCopyFileSlow(source, to, "with.bin", 0x200, 0, true));
    EXPECT_TRUE(VFileCopyFileSlow(source, to, "without.bin", 0x200, 0));
    // On disk there is no entry to take the time: the copy still succeeds.
    EXPECT_TRUE(VFileCopyFileSlow(source, 0, (m_dir.path() + "/disk.bin").c_str(), 0x2, 0, true));
    VFileCloseFile(source);
    ASSERT_TRUE(VFileCloseArchive(to));
    ASSERT_TRUE(VFileCloseArchive(from));
    EXPECT_EQ(ReadDisk(m_dir.path() + "/disk.bin"), std::string(data.begin(), data.end()));

    ASSERT_TRUE(VFileOpenArchive((m_dir.path() + "/timed-copy.vlq").c_str(), 0, 0x800, &to));
    // A copy made without the request reports 0: it takes neither the time of the source nor the
    // current time. The content must be equal in both cases.
    const std::pair<const char*, uint64_t> expected[] = {{"with.bin", kTime}, {"without.bin", 0}};
    for (const auto& e : expected) {
        HVFILE copy = nullptr;
        ASSERT_EQ(VFileOpenFile(to, e.first, 0, &copy), 1) << e.first;
        EXPECT_EQ(VFileGetFileTime(copy), e.second) << e.first;
        VFileCloseFile(copy);
        EXPECT_EQ(Load(to, e.first), data) << e.first;
    }
    EXPECT_TRUE(VFileCloseArchive(to));
}

TEST_F(FileApiWrite, ImplodeFlaggedFilesAreStoredAsTheyAreAndReadBack) {
    // The library writes no implode; a sector stored as it is reads back
    // under that flag in every reader.
    for (const int32_t chunk : {0, 4096}) {
        SCOPED_TRACE(chunk != 0 ? "with MD5 chunks" : "without MD5 chunks");
        const std::string path = m_dir.path() + "/implode" + std::to_string(chunk) + ".vlq";
        CreateParams params;
        params.sectorSize = 4096;
        params.chunkSize = chunk;
        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params));
        const std::vector<uint8_t> sectors = Bytes(20000, 4);
        const std::vector<uint8_t> unit = Bytes(300, 5);
        // The two sizes cover both shapes: 20000 bytes take five sectors of 4096, while 300 bytes
        // fit into a single one.
        ASSERT_TRUE(Put(archive, "sectors.bin", sectors, 0x100));
        ASSERT_TRUE(Put(archive, "unit.bin", unit, 0x100));
        ASSERT_TRUE(VFileCloseArchive(archive));

        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
        EXPECT_EQ(Load(archive, "sectors.bin"), sectors);
        EXPECT_EQ(Load(archive, "unit.bin"), unit);
        for (const char* name : {"sectors.bin", "unit.bin"}) {
            HVFILE file = nullptr;
            ASSERT_EQ(VFileOpenFile(archive, name, 0, &file), 1) << name;
            // The mask keeps only the bits that say how the data is stored, so other flags on the
            // file do not matter. The value must still be 0x100, although nothing was compressed.
            EXPECT_EQ(VFileGetFileFlags(file) & 0xFF00, 0x100u) << name;
            // Data stored as it is takes at least its own length. A smaller number would mean that
            // something had compressed it after all.
            EXPECT_GE(VFileGetFileCompressedSize(file), VFileGetFileSize(file)) << name;
            VFileCloseFile(file);
        }
        ASSERT_TRUE(VFileCloseArchive(archive));

        // An in-place rewrite keeps the form.
        const std::vector<uint8_t> shorter = Bytes(7000, 6);
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x10 | 0x800, &archive));
        HVFILE file = nullptr;
        ASSERT_EQ(VFileOpenFile(archive, "sectors.bin", 0x200, &file), 1);
        EXPECT_TRUE(VFileWriteFile(file, shorter.data(), static_cast<uint32_t>(shorter.size())));
        VFileCloseFile(file);
        ASSERT_TRUE(VFileCloseArchive(archive));
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
        EXPECT_EQ(Load(archive, "sectors.bin"), shorter);
        EXPECT_EQ(Load(archive, "unit.bin"), unit);
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
}

// Opens compressor streams on an archive and shows that they stand apart from it: no name, no
// owner, no successful write, and no hold on the archive when it closes.
TEST_F(FileApiWrite, ACompressorStreamIsDetachedAndNeverChangesTheArchive) {
    const std::string path = m_dir.path() + "/stream.vlq";
    HVARCHIVE archive = Create("stream.vlq");
    const std::vector<uint8_t> data = Bytes(20000, 6);
    ASSERT_TRUE(Put(archive, "kept.bin", data, 0x200));
    const uint32_t layouts[] = {0x200, 0x200 | 0x1000000, 0};
    for (const uint32_t flags : layouts) {
        HVFILE stream = nullptr;
        // The two low bits are passed along with each layout but do not come back: 0x203 is
        // reported as 0x200 by the flags check below.
        ASSERT_TRUE(VFileOpenVellioCompressor(archive, 8192, flags | 0x3, &stream)) << flags;
        EXPECT_STREQ(VFileGetFileName(stream), "");
        EXPECT_EQ(VFileGetFileFlags(stream), flags);
        // Starts at 1 so that the 0 expected afterwards must have been written by the call, which
        // clears the result even though it fails.
        HVARCHIVE owner = 1;
        EXPECT_FALSE(VFileGetFileOwnerArchive(stream, &owner));
        EXPECT_EQ(owner, 0u);
        // Nowhere to place bytes: writes fail, nothing else happens.
        EXPECT_FALSE(VFileWriteFile(stream, data.data(), 8192)) << flags;
        VFileCloseFile(stream);
    }
    // The stream held no reference: the archive closes at once.
    HVFILE stream = nullptr;
    ASSERT_TRUE(VFileOpenVellioCompressor(archive, 100, 0x200, &stream));
    ASSERT_TRUE(VFileCloseArchive(archive));
    // The archive is closed by now, but the stream handle is still valid: it refuses the write as
    // before and can be closed in the normal way.
    EXPECT_FALSE(VFileWriteFile(stream, data.data(), 100));
    VFileCloseFile(stream);

    ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0x800, &archive));
    EXPECT_EQ(Load(archive, "kept.bin"), data);
    EXPECT_EQ(GetArchivePtr(archive, false)->blockTable.size(), 3u);  // kept.bin, listfile, attributes
    EXPECT_TRUE(VFileCloseArchive(archive));

    // The error is cleared first, so that 1006 must come from the call that follows. The archive
    // handle is closed at this point, and stream still has its old value, so the nullptr check
    // shows that a failed open resets it.
    VFileSetLastError(0);
    EXPECT_FALSE(VFileOpenVellioCompressor(archive, 100, 0x200, &stream));
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(VFileGetLastError(), 1006u);
}

}  // namespace
