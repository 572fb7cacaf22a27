// Random editing sessions against the archive library, checked against a
// plain in-memory model of the files: the proof that every write that
// answers true leaves an archive that reads back as written, and that a
// session that does not end in a successful close rolls back to exactly
// what was there before it.
//
// One run makes an archive (header version 0 to 5, a random sector size,
// MD5 chunk size and table compression, sometimes behind user data): made by
// the library, or written by another tool (the test builder) with its own
// layouts, HET and BET tables, and a listfile that may miss a name or name
// a file twice. It then edits it over several sessions: open for writing
// (version 3 also with the extended-tables flag); add, replace, rewrite in
// place, delete and rename (copy, then delete) files of random sizes, block
// flags and codecs, with or without checksums and file times, some closed
// short of the size they were announced with. A session ends one of three
// ways: a normal close; the process ending at a chosen change of the
// archive's files (a file layer stops every change from there, the chosen
// write maybe half done); or a close with the archive file not allowed to
// grow (a file size limit, also one that falls inside what the close
// writes). After every session the archive is opened again: it must keep
// its header version and hold exactly the model's files, byte for byte,
// with their times and, where written with checksums, their CRC32 and MD5
// from "(attributes)" (after a
// rollback, the files as they were before the session), its names must walk
// once each, as listed, no write-cache backup may be left, the bytes before
// its header must be unchanged, and VFileCheckArchiveLayout must hold. A
// session that may roll back rewrites nothing in place, which no backup
// covers. A run ends with sessions that each replace one file by another
// of its size: the archive must stop growing after the first few.
//
// Around the sessions (session_neighbours.h): another opening, in this
// process or a forked one, meets some sessions before their first change
// and after their last, and must neither roll them back nor write them;
// some archives are signed before a session, and every rollback must give
// them back byte for byte, authenticating; and some sessions find a folder
// where their backup would go: their changes are refused, wherever the
// process ends, unless they were opened to write without a backup.
//
// Some sessions meet a damaged header: one of its size or position fields
// (of any version) moved or overwritten. The session is refused with the
// file left as it was, or its close answers true and every file that read
// before still reads the same, no file reads as other bytes, and the file
// grew by no more than what was added.
//
// The choices come from a seed (the property test) or from fuzz input (the
// fuzz target); every operation is logged in a form that names what it
// did, so a failing run can be replayed from its seed and read.
//
// Shared, as source, by tests/archive/write/archive_sessions_test.cpp and
// tools/fuzz/archive_sessions_fuzz.cpp; it uses the library's API, the test
// builder and a file layer (stopping_layer.h), and no test framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ArchiveModel {

// Where the run's decisions come from.
class Choices {
public:
    virtual ~Choices() = default;
    // A number from 0 to bound - 1 (bound > 0).
    virtual uint32_t Below(uint32_t bound) = 0;
    // No more input: the run ends after the session under way.
    virtual bool Exhausted() const = 0;
};

class SeedChoices : public Choices {
public:
    explicit SeedChoices(uint32_t seed) : m_rng(seed) {}
    uint32_t Below(uint32_t bound) override { return static_cast<uint32_t>(m_rng() % bound); }
    bool Exhausted() const override { return false; }

private:
    std::mt19937 m_rng;
};

// Reads each decision from the next one to four bytes (as many as the
// bound needs); past the end every decision is 0.
class ByteChoices : public Choices {
public:
    ByteChoices(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    uint32_t Below(uint32_t bound) override;
    bool Exhausted() const override { return m_at >= m_size; }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

struct SessionRun {
    std::vector<std::string> operations;  // one line per step, in order
    std::string failure;                  // empty when every check held
    int sessions = 0;                     // ended and checked
    int rollbacks = 0;                    // sessions checked against the state before them
    int stops = 0;                        // sessions whose process ended at the chosen change
    int stopsHalfWritten = 0;             // of them, ended in the middle of a write
    int refusedCloses = 0;                // closes refused for lack of room
    int meetings = 0;         // other openings that met a session
    int signedRollbacks = 0;  // rollbacks of a signed archive, checked byte for byte
    int withoutBackup = 0;    // sessions that could make no backup
    int secondWriters = 0;    // writers opened before a session's first change that wrote after it
    int keptReaderLoads = 0;  // loads that answered true by readers kept open across sessions
    int failedLocks = 0;      // sessions whose lock calls failed
    int damagedHeaders = 0;   // sessions on an archive whose header was damaged
    int damagedRefused = 0;   // of them, refused at the open for writing
    int damagedClosed = 0;    // of them, closed with a true answer
    // Where processes ended: "archive: write", "backup: open", ... -> count.
    std::map<std::string, int> stopPlaces;
};

// Runs up to `sessions` sessions on a new archive at `path` (any file there
// is replaced). Stops at the first failed check.
SessionRun RunSessions(const std::string& path, Choices& choices, int sessions);

// The failure and the operations, one per line, for a report.
std::string Describe(const SessionRun& run);

}  // namespace ArchiveModel
