// What meets a write session of the archive session model
// (archive_sessions.h) from outside: another opening of the archive while
// the session runs, a signature block behind the archive that every
// rollback must give back, a write-cache backup that cannot be made, a
// second writer that opened before the session's first change and writes
// after its end, and lock calls that fail.
//
// Signatures use the model's own small RSA key (512 bits, made for these
// tests and nothing else), so that signing every few sessions costs
// little; the library checks it as any caller's key.
//
// Uses the library's API and no test framework, as the rest of the model.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/handle/archive_handle.h"

namespace ArchiveModel {

using FileContents = std::map<std::string, std::vector<uint8_t>>;

// The whole file at `path` in one read (a run reads its archive many
// times); empty when it cannot be read.
std::vector<uint8_t> FileBytes(const std::string& path);

// Signs the archive at `path` (opened for writing, never prepared) with the
// model's key. Empty on success, else what failed.
std::string SignWithModelKey(const std::string& path);

// Whether the archive at `path` authenticates with the model's key.
bool AuthenticatesWithModelKey(const std::string& path);

// Opens the archive at `path` for reading and for writing while `writer`
// runs its session, in this process or in a forked one. Before the
// session's first change both open, and the reader finds `before`; once the
// archive is prepared for writing both are refused with
// VFILE_ERROR_SHARING_VIOLATION. Either way the session's write-cache
// backup is left as it was. Empty when all of that held, else what did not.
std::string MeetSession(const std::string& path, HVARCHIVE writer, bool anotherProcess, const FileContents& before);

// A writer that opens the archive before a session's first change, in this
// process or in a forked one, and tries to add one file once the session
// has ended. The rule it is held to is the model's: when every call
// answers true the file is in the archive and nothing else changed;
// otherwise the archive is left as the session left it.
class SecondWriter {
public:
    SecondWriter() = default;
    ~SecondWriter();
    SecondWriter(const SecondWriter&) = delete;
    SecondWriter& operator=(const SecondWriter&) = delete;

    // Opens for writing. Empty on success, else what failed.
    std::string Open(const std::string& path, bool anotherProcess);
    // Adds `name` with `data` and closes. `*added` tells whether every call
    // answered true. Empty unless something failed outside that rule (the
    // other process ended badly).
    std::string AddAndClose(const std::string& name, const std::vector<uint8_t>& data, bool* added);

private:
    HVARCHIVE m_archive = 0;
    int m_child = -1;  // pid of the other process
    int m_up = -1;     // its answers
    int m_down = -1;   // the file it is to add
};

// Makes every lock call of the library that takes a lock (F_OFD_SETLK)
// fail with `error`: only the write sessions' locks, or with `readersToo`
// every lock, as a kernel without OFD locks. Undone by StopFailingLocks.
void FailLocks(int error, bool readersToo);
void StopFailingLocks();

}  // namespace ArchiveModel
