// The vlq tool run as a program: nothing it packs is lost or changed on
// the way back out, names the archive cannot hold are refused before
// anything is written, an archive whose listfile misses a file still gives
// the files it names and says what it left out, and packing streams.
#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_access.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/open/archive_open.h"
#include "archive/write/file_create.h"
#include "core/hash/md5.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An exit code of -1 means the tool did not end by itself: the pipe or fork failed, or a signal
// killed it. 127 is what the child returns when its output files or the exec fail.
struct ToolRun {
    int exitCode = -1;
    std::string errors;  // standard error
    std::string output;  // standard output
    long maxRssKb = 0;   // the tool's own peak, sampled while it runs
};

// The peak resident size of a process's current program ("VmHWM"); 0 once
// it has ended.
long PeakRssKb(pid_t pid) {
    // If the file cannot be opened, the loop body never runs and the result is 0. An ended process
    // that has not been waited for has no such line either, with the same result.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) != 0) continue;
        // For a line "VmHWM:   1234 kB", substr(6) drops the label, and the extraction skips the
        // blanks and stops before the unit, giving 1234.
        std::istringstream value(line.substr(6));
        long kb = 0;
        value >> kb;
        return kb;
    }
    return 0;
}

// Starts the tool in a child process, waits until the exec has happened, then samples its memory
// until it ends. Output goes to files in scratch and not to pipes, so a tool that prints a lot
// cannot block while this loop polls. Each run truncates these files, and their text is read
// before returning.
ToolRun RunVlq(const std::vector<std::string>& arguments, const std::string& scratch) {
    ToolRun run;
    const std::string outPath = scratch + "/vlq.out";
    const std::string errPath = scratch + "/vlq.err";
    // Closed by the exec: from then on the child's memory is the tool's.
    // (The kernel's maximum of the child, wait4's ru_maxrss, also counts
    // the copy of this process it was before the exec, as large as this
    // test binary has grown.)
    int execed[2];
    if (::pipe2(execed, O_CLOEXEC) != 0) return run;
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child leaves with _exit, so it does not flush stdio buffers or run exit handlers
        // copied from the test process.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(127);
        }
        std::vector<char*> argv;
        // A writable array, since execv takes pointers to non-const char. The path is fixed when
        // the test is compiled.
        static char program[] = HCY_VLQ_TOOL;
        argv.push_back(program);
        for (const std::string& a : arguments) {
            // execv does not modify the strings, so casting const away is allowed.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(program, argv.data());
        ::_exit(127);
    }
    ::close(execed[1]);
    char byte = 0;
    // Nothing is ever written to the pipe. The read returns 0 once the last write end is closed,
    // by a successful exec or by the child's exit, which is why the parent had to close its own
    // end first. An interrupted read is tried again; after a failed fork the loop is skipped.
    for (ssize_t got = 1; child > 0 && got != 0;) {
        got = ::read(execed[0], &byte, 1);
        if (got < 0 && errno != EINTR) break;
    }
    ::close(execed[0]);
    int status = 0;
    pid_t ended = 0;
    // WNOHANG makes waitpid return 0 while the tool runs, so a sample is taken about every 2 ms.
    // The kernel's figure is itself a running peak, so a spike between two samples still shows in
    // the next. The maximum keeps it when a late sample reads 0 from an ended process.
    while (child > 0 && (ended = ::waitpid(child, &status, WNOHANG)) == 0) {
        run.maxRssKb = std::max(run.maxRssKb, PeakRssKb(child));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // For a tool killed by a signal WIFEXITED is false, and the exit code stays -1.
    if (ended == child && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.output = Testing::TempDir::Read(outPath);
    run.errors = Testing::TempDir::Read(errPath);
    return run;
}

// Creates missing parent folders and replaces a file that is already there. The temporary stream
// is closed at the end of the statement, so the text is on disk for the next run of the tool.
void Put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class VlqTool : public ::testing::Test {
protected:
    // The paths are set here and not in member initialisers because m_dir is declared after them
    // and would not be constructed yet. The archive file is not created, just named.
    void SetUp() override {
        m_src = m_dir.path() + "/src";
        m_archive = m_dir.path() + "/a.vlq";
        fs::create_directories(m_src);
    }
    std::string m_src;
    std::string m_archive;
    Testing::TempDir m_dir{"vlq-tool"};
};

// The special names count as special just as whole names: neither a longer name that starts with
// one nor the same name inside a folder may be taken for it.
TEST_F(VlqTool, NamesThatOnlyLookSpecialArePackedListedAndExtracted) {
    Put(m_src + "/(listfile)x", "not the listfile");
    Put(m_src + "/sub/(attributes)", "a file in a folder");
    Put(m_src + "/plain.txt", "plain");
    ASSERT_EQ(RunVlq({"pack", m_archive, m_src}, m_dir.path()).exitCode, 0);
    const ToolRun list = RunVlq({"list", m_archive}, m_dir.path());
    EXPECT_EQ(list.exitCode, 0) << list.errors;
    // The archive separates folders with a backslash, so sub/(attributes) is listed as
    // sub\(attributes); extraction turns it back into a folder.
    for (const char* name : {"(listfile)x", "sub\\(attributes)", "plain.txt"}) {
        EXPECT_NE(list.output.find(name), std::string::npos) << name << " missing from:\n" << list.output;
    }
    const std::string out = m_dir.path() + "/out";
    const ToolRun extract = RunVlq({"extract", m_archive, out}, m_dir.path());
    EXPECT_EQ(extract.exitCode, 0) << extract.errors;
    EXPECT_EQ(Testing::TempDir::Read(out + "/(listfile)x"), "not the listfile");
    EXPECT_EQ(Testing::TempDir::Read(out + "/sub/(attributes)"), "a file in a folder");
    EXPECT_EQ(RunVlq({"verify", m_archive, m_src}, m_dir.path()).exitCode, 0);
}

// The target folder is the caller's; a link found below it is never
// followed, whether it stands for a folder or for the file itself.
TEST_F(VlqTool, ExtractWritesNothingThroughALinkInTheTargetFolder) {
    // In the source, link is a real folder and file-link a real file. The links are made later,
    // under the same names in the target.
    Put(m_src + "/link/through.txt", "must stay inside");
    Put(m_src + "/file-link", "must not reach the victim");
    Put(m_src + "/plain.txt", "plain");
    ASSERT_EQ(RunVlq({"pack", m_archive, m_src}, m_dir.path()).exitCode, 0);
    const std::string out = m_dir.path() + "/out";
    const std::string elsewhere = m_dir.path() + "/elsewhere";
    fs::create_directories(out);
    fs::create_directories(elsewhere);
    Put(elsewhere + "/victim", "untouched");
    // A relative link is resolved from the folder it lies in, so this one leads from out to its
    // sibling elsewhere.
    fs::create_symlink("../elsewhere", out + "/link");
    fs::create_symlink("../elsewhere/victim", out + "/file-link");
    const ToolRun extract = RunVlq({"extract", m_archive, out}, m_dir.path());
    EXPECT_EQ(extract.exitCode, 1) << "the files behind links are not extracted";
    EXPECT_FALSE(fs::exists(elsewhere + "/through.txt"));
    EXPECT_EQ(Testing::TempDir::Read(elsewhere + "/victim"), "untouched");
    // The refused files make the exit code 1 but do not stop the others from being extracted.
    EXPECT_EQ(Testing::TempDir::Read(out + "/plain.txt"), "plain");
}

TEST_F(VlqTool, NamesTheArchiveCannotHoldAreRefusedBeforeAnythingIsWritten) {
    const struct {
        const char* label;
        std::vector<std::string> files;
        const char* named;  // the file the message names
    } cases[] = {
        {"the listfile's own name", {"(listfile)"}, "(listfile)"},
        {"the attributes' name in another case", {"(Attributes)"}, "(Attributes)"},
        {"names differing only in case", {"dir/Read.me", "dir/read.ME"}, "Read.me"},
        {"a backslash inside a name", {"a\\b"}, "a\\b"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty source, so a bad name from the case before cannot cause
        // the refusal.
        fs::remove_all(m_src);
        Put(m_src + "/first.txt", "packed before the bad name in name order");
        for (const std::string& f : c.files) {
            Put(m_src + "/" + f, "x");
        }
        // Plain text stands in for an older archive: pack must refuse without replacing or
        // truncating it.
        Put(m_archive, "the older archive");
        const ToolRun pack = RunVlq({"pack", m_archive, m_src}, m_dir.path());
        EXPECT_EQ(pack.exitCode, 1) << c.label;
        EXPECT_NE(pack.errors.find(c.named), std::string::npos) << c.label << ": " << pack.errors;
        EXPECT_EQ(Testing::TempDir::Read(m_archive), "the older archive") << c.label << ": left as it was";
        // No partly written archive may stay beside the old one.
        EXPECT_FALSE(fs::exists(m_archive + ".packing")) << c.label;
    }
}

TEST_F(VlqTool, FilesTheListfileMissesAreReportedAndTheRestExtracted) {
    HVARCHIVE archive = 0;
    // Built through the library, because the name list has to be changed between writing the files
    // and the close.
    ASSERT_TRUE(VFileCreateArchive(m_archive.c_str(), 0, 0, &archive, nullptr));
    for (const char* name : {"listed.bin", "unlisted.bin"}) {
        HVFILE file = nullptr;
        ASSERT_TRUE(VFileCreateFile(archive, name, 5, 0x200, &file));
        ASSERT_TRUE(VFileWriteFile(file, "bytes", 5));
        VFileCloseFile(file);
    }
    // As if the stored listfile had not named it.
    Valdrex::Vellio::VellioArchive* a = Valdrex::Vellio::GetArchivePtr(archive, false);
    // Removing the entry leaves the file's data in the archive; the close then stores a listfile
    // without that name.
    auto& names = a->nameList;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (std::string(names[i].name) == "unlisted.bin") {
            names.erase(names.begin() + static_cast<long>(i));
            break;
        }
    }
    ASSERT_TRUE(VFileCloseArchive(archive));

    const std::string out = m_dir.path() + "/out";
    const ToolRun extract = RunVlq({"extract", m_archive, out}, m_dir.path());
    EXPECT_EQ(extract.exitCode, 1) << "a file left out is a failure";
    EXPECT_NE(extract.errors.find("does not name"), std::string::npos) << extract.errors;
    EXPECT_EQ(Testing::TempDir::Read(out + "/listed.bin"), "bytes");
    const ToolRun list = RunVlq({"list", m_archive}, m_dir.path());
    // Like extract, list reports the gap by its exit code and still prints the names it has.
    EXPECT_EQ(list.exitCode, 1);
    EXPECT_NE(list.output.find("listed.bin"), std::string::npos) << list.output;
}

TEST_F(VlqTool, EveryPackedFileKeepsItsStoredMD5WhenTheAttributesFillOneSector) {
    // 100 files and the listfile: CRC32s and MD5s of 102 blocks behind the
    // 8-byte head are exactly one sector of 2048 bytes.
    std::vector<std::string> contents;
    // The blocks are the 100 files, the listfile and the attributes: 8 + 102 * (4 + 16) = 2048.
    // Another number of files would miss the sector boundary. The text differs in each file, and
    // the lengths run from 7 bytes to 3671, so some files take one sector and others two.
    for (int i = 0; i < 100; ++i) {
        contents.push_back("file " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i) * 37, 'x'));
        Put(m_src + "/f" + std::to_string(i) + ".txt", contents.back());
    }
    for (const char* chunk : {"0", "512"}) {
        SCOPED_TRACE(std::string("MD5 chunk size ") + chunk);
        const ToolRun pack = RunVlq({"pack", m_archive, m_src, "--sector", "2048", "--chunk", chunk}, m_dir.path());
        ASSERT_EQ(pack.exitCode, 0) << pack.errors;
        const ToolRun verify = RunVlq({"verify", m_archive, m_src}, m_dir.path());
        EXPECT_EQ(verify.exitCode, 0) << verify.errors;

        HVARCHIVE archive = 0;
        ASSERT_TRUE(VFileOpenArchive(m_archive.c_str(), 0, 0x800, &archive));
        HVFILE file = nullptr;
        ASSERT_EQ(VFileOpenFile(archive, "(attributes)", 0, &file), 1);
        // Confirms that the attributes really end on the sector boundary; otherwise the MD5 checks
        // below would not test this case.
        EXPECT_EQ(VFileGetFileSize(file), 2048);
        VFileCloseFile(file);
        // Names are collected and compared at the end, so a failure lists all affected files and
        // not just the first.
        std::vector<std::string> withoutTheirMD5;
        for (int i = 0; i < 100; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            ASSERT_EQ(VFileOpenFile(archive, name.c_str(), 0, &file), 1) << name;
            uint8_t stored[16] = {};
            const Valdrex::Hash::MD5Value want = Valdrex::Hash::MD5Digest(contents[i].data(), contents[i].size());
            // A missing MD5 and a wrong one count alike.
            if (!VFileGetFileMD5(file, stored) || !std::equal(want.begin(), want.end(), stored)) {
                withoutTheirMD5.push_back(name);
            }
            VFileCloseFile(file);
        }
        EXPECT_EQ(withoutTheirMD5, std::vector<std::string>{});
        EXPECT_TRUE(VFileCloseArchive(archive));
    }
}

TEST_F(VlqTool, PackStreamsEachFile) {
    constexpr uintmax_t kSize = 160u << 20;
    {
        // The file has to exist before resize_file can extend it. Its first byte is b, the rest
        // reads as zeros.
        std::ofstream(m_src + "/big.bin", std::ios::binary).put('b');
    }
    fs::resize_file(m_src + "/big.bin", kSize);  // sparse on disk, read as zeros
    const ToolRun pack = RunVlq({"pack", m_archive, m_src, "--codec", "none"}, m_dir.path());
    ASSERT_EQ(pack.exitCode, 0) << pack.errors;
    // A peak of 0 would mean that no sample was taken, and the upper limit below would then pass
    // without proving anything.
    EXPECT_GT(pack.maxRssKb, 0) << "the tool's memory was never seen";
    // The limit is half the file: 167772160 / 2 / 1024 = 81920 kB. A tool that held the whole file
    // would need at least twice that.
    EXPECT_LT(pack.maxRssKb, static_cast<long>(kSize / 2 / 1024)) << "the whole file was held in memory";
    const ToolRun list = RunVlq({"list", m_archive}, m_dir.path());
    // The listing gives the full size, then two spaces and the name: "167772160  big.bin".
    EXPECT_NE(list.output.find(std::to_string(kSize) + "  big.bin"), std::string::npos) << list.output;
}

}  // namespace
