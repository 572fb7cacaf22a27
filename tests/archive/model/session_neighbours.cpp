/*
 * Plays the outsiders that a write session can meet and reports every broken expectation as text,
 * an empty string meaning that all held. MeetSession asks the writer's handle whether the session
 * is prepared, then runs the same reader and writer openings here or in a forked child that sends
 * its report back through a pipe. SecondWriter works in two steps: Open comes first and leaves an
 * open handle, or a child waiting on a pipe, until AddAndClose uses it up. FailLocks puts in a
 * lock call steered by two process-wide atomics, which stays until StopFailingLocks.
 */
#include "tests/archive/model/session_neighbours.h"

#include "archive/api/file_read.h"
#include "archive/backup/write_cache_backup.h"
#include "archive/backup/write_session_lock.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "archive/sign/archive_authenticate.h"
#include "archive/sign/archive_signer.h"
#include "archive/write/archive_writing.h"
#include "archive/write/file_create.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ArchiveModel {

namespace {

using namespace Valdrex::Vellio;

constexpr uint32_t kRead = 0x800;
constexpr uint32_t kWrite = 0x810;

// The model's key, little-endian: a 512-bit modulus, its private exponent
// and the public exponent 65537.
const uint8_t kModulus[64] = {
    0xd9, 0xe3, 0x27, 0x5d, 0x3c, 0xcf, 0x94, 0xe2, 0x25, 0x1a, 0x92, 0x2e, 0x9e, 0x6e, 0xc3, 0x54,
    0x34, 0x4e, 0xf6, 0x12, 0x40, 0x95, 0xa2, 0x95, 0xd2, 0x0a, 0x43, 0x50, 0x67, 0x14, 0x4a, 0x83,
    0x59, 0x3e, 0x9b, 0xc2, 0xb3, 0x7f, 0x52, 0xe4, 0x0a, 0xca, 0xde, 0x32, 0x9d, 0x0c, 0x57, 0xee,
    0x92, 0x44, 0x24, 0xf3, 0x6c, 0x75, 0x36, 0xc4, 0x61, 0x31, 0x61, 0x32, 0x6a, 0xd8, 0x9a, 0xb7};
// Belongs to kModulus and kPublicExponent: changing one of the three alone makes signatures that
// AuthenticatesWithModelKey turns down.
const uint8_t kPrivateExponent[64] = {
    0x31, 0x99, 0x0d, 0x4d, 0x5b, 0x08, 0x09, 0x1d, 0x0e, 0x73, 0x90, 0x4c, 0xe5, 0xfe, 0x15, 0x8a,
    0xb2, 0x41, 0x57, 0x26, 0x43, 0xdb, 0x55, 0xd2, 0x80, 0x05, 0x68, 0x1d, 0x44, 0x58, 0x98, 0x26,
    0xf3, 0xec, 0x32, 0x88, 0xbf, 0x3c, 0x36, 0xef, 0x6b, 0xc0, 0x11, 0xe7, 0x86, 0xc9, 0xd2, 0x03,
    0xd6, 0xc9, 0xec, 0xda, 0xe9, 0xf7, 0x2b, 0x6c, 0x06, 0xa8, 0x35, 0x6e, 0xd2, 0x15, 0x3b, 0x51};
const uint8_t kPublicExponent[3] = {0x01, 0x00, 0x01};

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }


// Goes through the files in name order and stops at the first that fails. Files in the archive
// that the map does not list go unnoticed.
std::string ReadsAs(HVARCHIVE archive, const FileContents& files) {
    for (const auto& [name, data] : files) {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (!VFileLoadFile(archive, name.c_str(), &buffer, &size, 0, 0)) {
            return name + " does not load, error " + std::to_string(VFileGetLastError());
        }
        // The sizes are compared first, because std::equal takes its length from `data` alone and
        // would run past a shorter buffer.
        const bool same = size == data.size() && std::equal(data.begin(), data.end(), static_cast<uint8_t*>(buffer));
        VFileUnloadFile(buffer);
        if (!same) {
            return name + " reads back other bytes";
        }
    }
    return {};
}

// One opening, checked: `mode` is kRead or kWrite.
std::string Opening(const std::string& path, uint32_t mode, bool prepared, const FileContents& before) {
    const char* who = mode == kRead ? "a reader" : "a second writer";
    HVARCHIVE other = 0;
    if (VFileOpenArchive(path.c_str(), 0, mode, &other)) {
        // An opening that succeeds is right only before the session's first change; the handle is
        // closed here too, so that it does not outlive the check.
        if (prepared) {
            VFileCloseArchive(other);
            return std::string(who) + " opened the archive during its session";
        }
        std::string failure = mode == kRead ? ReadsAs(other, before) : std::string();
        // The close stands first in the condition so that it runs even after a failed read, whose
        // message is then kept.
        if (!VFileCloseArchive(other) && failure.empty()) {
            failure = std::string(who) + "'s close answered false";
        }
        return failure.empty() ? failure : std::string(who) + " before the session's first change: " + failure;
    }
    if (!prepared) {
        return std::string(who) + " did not open the archive before the session's first change, error " +
               std::to_string(VFileGetLastError());
    }
    // Being refused is not enough: a prepared session must be met with exactly this error, so a
    // missing or unreadable archive still counts as a failure.
    if (VFileGetLastError() != VFILE_ERROR_SHARING_VIOLATION) {
        return std::string(who) + " met the session with error " + std::to_string(VFileGetLastError());
    }
    return {};
}

// Takes the backup's state before both openings and compares it after them. The writer's opening
// is tried only when the reader's passed.
std::string Meeting(const std::string& path, bool prepared, const FileContents& before) {
    const std::string backup = path + kWriteCacheBackupSuffix;
    const bool had = Exists(backup);
    const std::vector<uint8_t> saved = FileBytes(backup);
    std::string failure = Opening(path, kRead, prepared, before);
    if (failure.empty()) {
        failure = Opening(path, kWrite, prepared, before);
    }
    // FileBytes gives the same empty result for a missing and an empty backup, so existence is
    // compared as well as content.
    if (failure.empty() && (Exists(backup) != had || FileBytes(backup) != saved)) {
        failure = "the session's write-cache backup was " + std::string(had ? "changed or taken" : "made");
    }
    return failure;
}

}  // namespace

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so tellg is the file's size. A failed open counts as 0,
    // and a tellg of -1 is raised to 0 below.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    std::vector<uint8_t> bytes(static_cast<std::size_t>(std::max<std::streamoff>(size, 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Keeps only what was really read, so a file that shrank after its size was taken leaves no
    // zero bytes at the end.
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::string SignWithModelKey(const std::string& path) {
    HVARCHIVE archive = 0;
    if (!VFileOpenArchive(path.c_str(), 0, kWrite, &archive)) {
        return "the archive does not open to be signed, error " + std::to_string(VFileGetLastError());
    }
    VellioArchive* a = GetArchivePtr(archive, true);
    // The signed length runs from the header to the archive's end: with a header at 512 and an end
    // at 4608 it is 4096, and user data in front is not counted.
    const bool ok = a != nullptr && SignArchiveFile(a->file, a->archiveEnd - a->headerOffset, kModulus,
                                                    sizeof kModulus, kPrivateExponent, sizeof kPrivateExponent, nullptr);
    if (a != nullptr) {
        ReleaseArchivePtr(a);
    }
    // Kept apart from `ok` so that the archive is closed even when signing failed.
    const bool closed = VFileCloseArchive(archive);
    return ok && closed ? std::string() : std::string("signing the archive failed");
}

bool AuthenticatesWithModelKey(const std::string& path) {
    HVARCHIVE archive = 0;
    if (!VFileOpenArchive(path.c_str(), 0, kRead, &archive)) {
        return false;
    }
    // Starts at 0 and is judged alone, as the call's own answer is not looked at.
    uint32_t result = 0;
    VFileAuthenticateArchiveEx(archive, &result, kModulus, sizeof kModulus, kPublicExponent, sizeof kPublicExponent,
                               nullptr);
    VFileCloseArchive(archive);
    return result == AUTH_AUTHENTICATED;
}

std::string MeetSession(const std::string& path, HVARCHIVE writer, bool anotherProcess, const FileContents& before) {
    VellioArchive* a = GetArchivePtr(writer, true);
    if (a == nullptr) {
        return "the session's handle is gone";
    }
    // Read before the fork, so that the child judges its openings by the state the session had in
    // this process.
    const bool prepared = IsPreparedForWriting(a);
    ReleaseArchivePtr(a);
    if (!anotherProcess) {
        return Meeting(path, prepared, before);
    }
    int pipe[2];
    if (::pipe(pipe) != 0) {
        return "no pipe to another process";
    }
    // The child gets its own copy of `path` and `before` with the fork, so only its report has to
    // cross the pipe.
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return "no other process";
    }
    if (child == 0) {
        ::close(pipe[0]);
        const std::string failure = Meeting(path, prepared, before);
        const bool sent = ::write(pipe[1], failure.data(), failure.size()) == static_cast<ssize_t>(failure.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string failure;
    char chunk[512];
    // Ends when read gives 0, which happens only once no write end is open; that is why the parent
    // closes its own first. An interrupted read is tried again, and a report longer than 512 bytes
    // arrives in pieces.
    for (ssize_t n; (n = ::read(pipe[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n > 0) {
            failure.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(pipe[0]);
    int status = 0;
    // Waits only after the pipe is drained: a child blocked on a full pipe would never end.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the other process ended with status " + std::to_string(status);
    }
    return failure.empty() ? failure : "in another process: " + failure;
}

namespace {

// Adds the file and closes the archive: whether every call answered true.
bool AddThenClose(HVARCHIVE archive, const std::string& name, const std::vector<uint8_t>& data) {
    HVFILE file = nullptr;
    bool ok = VFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), 0, &file);
    if (ok) {
        ok = VFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()));
        // The close comes before `ok` so that a failed write still closes the file; the archive's
        // close below follows the same order.
        ok = VFileCloseFile(file) && ok;
    }
    return VFileCloseArchive(archive) && ok;
}

// A pipe may take fewer bytes than offered: if 4096 of 10000 go through, the loop goes on with the
// other 5904.
bool WriteAll(int fd, const void* bytes, std::size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool ReadAll(int fd, void* bytes, std::size_t n) {
    char* p = static_cast<char*>(bytes);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        // 0 means that the other end was closed, so a message cut short counts as a failure.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The other process's side: a name and its data come down as two
// length-prefixed strings; one byte goes up, 'y' when every call answered true.
[[noreturn]] void SecondWriterChild(const std::string& path, int up, int down) {
    HVARCHIVE archive = 0;
    // Once 'o' is sent, the child blocks in the read below with the archive open, and so stays a
    // writer for the whole session. Exit code 1 stands for a failed opening, 2 for input that
    // ended early, 3 for an answer not sent.
    const char opened = VFileOpenArchive(path.c_str(), 0, kWrite, &archive) ? 'o' : 'f';
    if (!WriteAll(up, &opened, 1) || opened != 'o') ::_exit(1);
    std::string parts[2];
    for (std::string& part : parts) {
        uint32_t n = 0;
        if (!ReadAll(down, &n, sizeof n)) ::_exit(2);
        part.resize(n);
        if (n > 0 && !ReadAll(down, &part[0], n)) ::_exit(2);
    }
    const std::vector<uint8_t> data(parts[1].begin(), parts[1].end());
    // A refused addition still exits with 0: 'n' is a valid answer, and other codes mean that the
    // exchange itself broke.
    const char added = AddThenClose(archive, parts[0], data) ? 'y' : 'n';
    ::_exit(WriteAll(up, &added, 1) ? 0 : 3);
}

std::atomic<int> g_lockError{0};
std::atomic<bool> g_readerLocksFail{false};

// With g_readerLocksFail false, a lock at l_start 0 gets -1 and the chosen errno, while one at any
// other start goes on to the kernel.
int FailingLockCall(int fd, int command, struct flock* lock) {
    // The session lock starts at byte 0; readers lock one byte far behind.
    if (command == F_OFD_SETLK && (g_readerLocksFail.load() || lock->l_start == 0)) {
        errno = g_lockError.load();
        return -1;
    }
    return ::fcntl(fd, command, lock);
}

}  // namespace

SecondWriter::~SecondWriter() {
    if (m_archive != 0) {
        VFileCloseArchive(m_archive);
    }
    // Closed before the wait: a child still waiting for its file then reads the end of the pipe
    // and exits, where waiting first would hang both.
    for (int fd : {m_up, m_down}) {
        if (fd >= 0) ::close(fd);
    }
    if (m_child > 0) {
        int status = 0;
        while (::waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string SecondWriter::Open(const std::string& path, bool anotherProcess) {
    if (!anotherProcess) {
        return VFileOpenArchive(path.c_str(), 0, kWrite, &m_archive)
                   ? std::string()
                   : "the second writer does not open, error " + std::to_string(VFileGetLastError());
    }
    int up[2], down[2];
    if (::pipe(up) != 0) return "no pipe to another process";
    if (::pipe(down) != 0) {
        ::close(up[0]);
        ::close(up[1]);
        return "no pipe to another process";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(up[0]);
        ::close(down[1]);
        SecondWriterChild(path, up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    // Stored before the fork's result is checked, so that the destructor closes both ends even
    // when no child was made.
    m_up = up[0];
    m_down = down[1];
    if (child < 0) return "no other process";
    m_child = child;
    char opened = 0;
    // Blocks until the child has tried its opening, so on success the archive is already open
    // there when the session goes on.
    return ReadAll(m_up, &opened, 1) && opened == 'o' ? std::string()
                                                      : std::string("the second writer does not open in another process");
}

std::string SecondWriter::AddAndClose(const std::string& name, const std::vector<uint8_t>& data, bool* added) {
    *added = false;
    if (m_child < 0) {
        const HVARCHIVE archive = m_archive;
        // AddThenClose closes the handle whatever happens, so the member is cleared to keep the
        // destructor from closing it again.
        m_archive = 0;
        *added = AddThenClose(archive, name, data);
        return {};
    }
    const uint32_t sizes[2] = {static_cast<uint32_t>(name.size()), static_cast<uint32_t>(data.size())};
    char answer = 0;
    // Must keep the order in which SecondWriterChild reads: length, name, length, data. A name of
    // 5 bytes with 3 bytes of data sends 4 + 5 + 4 + 3 = 16 bytes.
    const bool talked = WriteAll(m_down, &sizes[0], 4) && WriteAll(m_down, name.data(), name.size()) &&
                        WriteAll(m_down, &sizes[1], 4) && (data.empty() || WriteAll(m_down, data.data(), data.size())) &&
                        ReadAll(m_up, &answer, 1);
    int status = 0;
    while (::waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
    }
    // The child has been reaped, so its pid must not be waited for again by the destructor.
    m_child = -1;
    if (!talked || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the second writer's process ended with status " + std::to_string(status);
    }
    *added = answer == 'y';
    return {};
}

void FailLocks(int error, bool readersToo) {
    // Both values are set before the call is put in place, so the first lock it meets already sees
    // them.
    g_lockError.store(error);
    g_readerLocksFail.store(readersToo);
    SetLockCallForTesting(FailingLockCall);
}

void StopFailingLocks() { SetLockCallForTesting(nullptr); }

}  // namespace ArchiveModel
