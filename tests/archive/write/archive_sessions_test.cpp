// The property test of archive writing: random editing sessions, some of
// them ended by the process stopping at a chosen change or by a close
// refused for lack of room, checked against a plain model after every
// session (tests/archive/model/).
//
// CI runs 40 seeds from seed 1 (six sessions each, then the replacements).
// For a long run, a count of seeds (HCY_ARCHIVE_SESSION_FIRST_SEED moves the
// start, to split a run):
//   HCY_ARCHIVE_SESSION_SEEDS=10000 archive_tests --gtest_filter='ArchiveSessions.*'
// and to replay one seed that failed:
//   HCY_ARCHIVE_SESSION_SEED=1234 archive_tests --gtest_filter='ArchiveSessions.*'
#include "archive/handle/archive_settings.h"
#include "core/log/core_log.h"
#include "tests/archive/model/archive_sessions.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

constexpr uint32_t kCiSeeds = 40;
constexpr int kSessions = 6;

// The number in the variable, `otherwise` when it is unset or empty; false
// for text that is not a whole decimal number.
bool FromEnvironment(const char* name, uint32_t otherwise, uint32_t* out) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        *out = otherwise;
        return true;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    *out = static_cast<uint32_t>(value);
    return *end == '\0' && value <= 0xFFFFFFFFul;
}

class ArchiveSessions : public ::testing::Test {
protected:
    void SetUp() override {
        Valdrex::Vellio::ResetArchiveSettingsForTesting();
        Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, m_dir.path().c_str());
    }
    void TearDown() override {
        Valdrex::Vellio::ResetArchiveSettingsForTesting();
        Valdrex::Log::CloseAll();
        Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, static_cast<const char*>(nullptr));
    }

    Testing::TempDir m_dir{"vlq-sessions"};
};

TEST_F(ArchiveSessions, EverySessionLeavesWhatWasWrittenOrWhatWasThere) {
    uint32_t one = 0, first = 0, count = 0;
    ASSERT_TRUE(FromEnvironment("HCY_ARCHIVE_SESSION_SEED", 0, &one)) << "HCY_ARCHIVE_SESSION_SEED is not a number";
    ASSERT_TRUE(FromEnvironment("HCY_ARCHIVE_SESSION_FIRST_SEED", 1, &first))
        << "HCY_ARCHIVE_SESSION_FIRST_SEED is not a number";
    ASSERT_TRUE(FromEnvironment("HCY_ARCHIVE_SESSION_SEEDS", kCiSeeds, &count))
        << "HCY_ARCHIVE_SESSION_SEEDS is not a number";
    if (one != 0) {
        first = one;
        count = 1;
    }
    ASSERT_GT(count, 0u) << "no seed to run";
    ASSERT_LE(uint64_t{first} + count - 1, 0xFFFFFFFFull) << "the seeds run past 2^32 - 1";
    const std::string path = m_dir.At("sessions.vlq");
    ArchiveModel::SessionRun total;
    uint32_t ran = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t seed = first + i;
        ArchiveModel::SeedChoices choices(seed);
        const ArchiveModel::SessionRun run = ArchiveModel::RunSessions(path, choices, kSessions);
        ++ran;
        total.sessions += run.sessions;
        total.rollbacks += run.rollbacks;
        total.stops += run.stops;
        total.stopsHalfWritten += run.stopsHalfWritten;
        total.refusedCloses += run.refusedCloses;
        total.meetings += run.meetings;
        total.signedRollbacks += run.signedRollbacks;
        total.withoutBackup += run.withoutBackup;
        total.secondWriters += run.secondWriters;
        total.keptReaderLoads += run.keptReaderLoads;
        total.failedLocks += run.failedLocks;
        total.damagedHeaders += run.damagedHeaders;
        total.damagedRefused += run.damagedRefused;
        total.damagedClosed += run.damagedClosed;
        for (const auto& [place, n] : run.stopPlaces) {
            total.stopPlaces[place] += n;
        }
        if (!run.failure.empty()) {
            ADD_FAILURE() << "seed " << seed << " (replay: HCY_ARCHIVE_SESSION_SEED=" << seed << "): "
                          << ArchiveModel::Describe(run);
            break;
        }
    }
    EXPECT_EQ(ran, count);
    EXPECT_GT(total.sessions, 0);
    std::string places;
    for (const auto& [place, n] : total.stopPlaces) {
        places += (places.empty() ? "" : ", ") + place + " " + std::to_string(n);
    }
    std::printf("%u seeds: %d sessions checked, %d rolled back; %d processes ended at a chosen change (%d in the "
                "middle of a write; where: %s); %d closes refused for lack of room\n",
                ran, total.sessions, total.rollbacks, total.stops, total.stopsHalfWritten, places.c_str(),
                total.refusedCloses);
    std::printf("%d openings met a session, %d signed archives rolled back, %d sessions without a backup\n",
                total.meetings, total.signedRollbacks, total.withoutBackup);
    std::printf("%d second writers wrote after a session, %d loads by readers kept open across sessions, %d sessions "
                "whose lock calls failed\n",
                total.secondWriters, total.keptReaderLoads, total.failedLocks);
    std::printf("%d sessions met a damaged header: %d refused at the open for writing, %d closed\n",
                total.damagedHeaders, total.damagedRefused, total.damagedClosed);
    RecordProperty("sessions", total.sessions);
    RecordProperty("stops", total.stops);
}

}  // namespace
