// Random editing sessions against the archive library, checked against a
// plain in-memory model of the files: the proof that every write that
// answers true leaves an archive that reads back as written.
//
// One run makes a new archive (version 1 or 3, a random sector size, MD5
// chunk size and table compression) and then edits it over several
// sessions: open for writing; add, replace, rewrite in place, delete and
// rename (copy, then delete) files of random sizes, block flags and codecs,
// with or without checksums (and so "(attributes)" data), sometimes leaving
// a name out of the listfile; close. After every close the archive is
// opened again and must hold exactly the model's files, byte for byte, its
// names must walk as listed, no write-cache backup may be left, and
// VFileCheckArchiveLayout must hold.
//
// The choices come from a seed (the property test) or from fuzz input (the
// fuzz target); every operation is logged in a form that names what it
// did, so a failing run can be replayed from its seed and read.
//
// Shared, as source, by tests/archive/write/archive_sessions_test.cpp and
// tools/fuzz/archive_sessions_fuzz.cpp; it uses the library's API only and
// no test framework.
#pragma once

#include <cstddef>
#include <cstdint>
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
    int sessions = 0;                     // closed and checked
};

// Runs up to `sessions` sessions on a new archive at `path` (any file there
// is replaced). Stops at the first failed check.
SessionRun RunSessions(const std::string& path, Choices& choices, int sessions);

// The failure and the operations, one per line, for a report.
std::string Describe(const SessionRun& run);

}  // namespace ArchiveModel
