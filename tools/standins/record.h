// Run records of the stand-in programs (fake bundle program, fake elevation
// helper): each run appends one block holding its argument vector, working
// folder and user ids, which tests read back with ReadRuns.
#pragma once

#include <string>
#include <vector>

namespace Standins {

struct RecordedRun {
    std::string program;             // what wrote the block: "app" or "elevate"
    std::string executable;          // its own path (/proc/self/exe)
    std::vector<std::string> argv;   // argv[0] included
    std::string workingDirectory;
    long uid = -1;
    long euid = -1;
    long pid = -1;
    std::string pkexecUid;           // PKEXEC_UID as the run saw it; empty when unset
    std::string display;             // DISPLAY and XAUTHORITY likewise
    std::string xauthority;
    std::vector<std::string> environment;  // every "NAME=value" the run got, in order
};

// Appends one block to `file` with a single write; false on error.
bool AppendRun(const std::string& file, const RecordedRun& run);
// Every complete block of `file`, oldest first; empty when it is missing.
std::vector<RecordedRun> ReadRuns(const std::string& file);

// The stand-in programs' "key=value" configuration files; values may hold
// line feeds. Unknown keys are the reader's business.
bool WriteConfig(const std::string& file, const std::vector<std::pair<std::string, std::string>>& entries);
std::vector<std::pair<std::string, std::string>> ReadConfig(const std::string& file);

// Fills program-independent fields of a run for the calling process.
RecordedRun CurrentRun(const char* program, int argc, char** argv);

}  // namespace Standins
