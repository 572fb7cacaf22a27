// The property test of archive writing: random editing sessions checked
// against a plain model after every close (tests/archive/model/).
//
// CI runs the seeds 1 to 60 (six sessions each). For a long run, the seeds
// 1 to N (HCY_ARCHIVE_SESSION_FIRST_SEED moves the start, to split a run):
//   HCY_ARCHIVE_SESSION_SEEDS=10000 archive_tests --gtest_filter='ArchiveSessions.*'
// and to replay one seed that failed:
//   HCY_ARCHIVE_SESSION_SEED=1234 archive_tests --gtest_filter='ArchiveSessions.*'
#include "archive/handle/archive_settings.h"
#include "core/log/core_log.h"
#include "tests/archive/model/archive_sessions.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr uint32_t kCiSeeds = 60;
constexpr int kSessions = 6;

uint32_t FromEnvironment(const char* name, uint32_t otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : otherwise;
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

TEST_F(ArchiveSessions, EveryCloseLeavesWhatWasWritten) {
    const uint32_t one = FromEnvironment("HCY_ARCHIVE_SESSION_SEED", 0);
    const uint32_t first = one != 0 ? one : FromEnvironment("HCY_ARCHIVE_SESSION_FIRST_SEED", 1);
    const uint32_t last = one != 0 ? one : FromEnvironment("HCY_ARCHIVE_SESSION_SEEDS", kCiSeeds);
    const std::string path = m_dir.At("sessions.vlq");
    int sessions = 0;
    for (uint32_t seed = first; seed <= last; ++seed) {
        ArchiveModel::SeedChoices choices(seed);
        const ArchiveModel::SessionRun run = ArchiveModel::RunSessions(path, choices, kSessions);
        sessions += run.sessions;
        if (!run.failure.empty()) {
            ADD_FAILURE() << "seed " << seed << " (replay: HCY_ARCHIVE_SESSION_SEED=" << seed << "): "
                          << ArchiveModel::Describe(run);
            break;
        }
    }
    RecordProperty("sessions", sessions);
}

}  // namespace
