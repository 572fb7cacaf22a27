// Editing sessions on an archive, chosen by the input bytes: the property
// test's driver and model (tests/archive/model/archive_sessions.h) with its
// decisions read from the input instead of a seed. Any failed check (a
// write that answered true and did not read back, a session that did not
// roll back to what was there, a close that left an archive that does not
// open, a layout that does not hold) aborts with the failure and the
// operations that led to it.
#include "archive/handle/archive_settings.h"
#include "tests/archive/model/archive_sessions.h"
#include "tools/fuzz/archive_folder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kSessions = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        VFileSetRepairDisabled(true);
        return FuzzSupport::MakeArchivePath("hcy-fuzz-sessions", "sessions.vlq");
    }();
    if (size == 0 || size > 4096) {
        return 0;
    }
    ArchiveModel::ByteChoices choices(data, size);
    const ArchiveModel::SessionRun run = ArchiveModel::RunSessions(path, choices, kSessions);
    if (!run.failure.empty()) {
        std::fprintf(stderr, "archive sessions: %s\n", ArchiveModel::Describe(run).c_str());
        std::abort();
    }
    return 0;
}
