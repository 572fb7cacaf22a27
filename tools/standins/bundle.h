// Fake application bundles and the fake elevation helper for tests of
// process launch, agent start, client launch and the error reporter:
//
//     Testing::TempDir dir;                          // "tests/support/temp_dir.h"
//     Standins::BundleSpec spec;
//     spec.name = "Agent";
//     spec.exitCode = 3;
//     Standins::Bundle agent = Standins::MakeBundle(dir.path(), spec);
//     Launch(agent.path, ...);                       // the code under test
//     auto runs = agent.Runs();                      // argv, cwd, uid of each start
//
// A bundle is a real "<name>.app/Contents/{Info.plist, MacOS/<name>,
// Resources/standin.conf}" tree holding a copy of the fake bundle program.
#pragma once

#include "tools/standins/record.h"

#include <map>
#include <string>
#include <vector>

namespace Standins {

struct BundleSpec {
    std::string name = "Standin";
    std::string identifier = "com.valdrex.standin";
    std::string version = "1.0.0";
    std::map<std::string, std::string> info;  // further Info.plist string keys (settings)
    int exitCode = 0;
    unsigned sleepMs = 0;    // stay running this long before exiting
    std::string stdoutText;  // printed before exiting
};

struct Bundle {
    std::string path;        // ".../<name>.app"
    std::string executable;  // ".../<name>.app/Contents/MacOS/<name>"
    std::string recordFile;
    std::vector<RecordedRun> Runs() const { return ReadRuns(recordFile); }
};

// Makes the bundle inside `folder`; throws std::runtime_error on failure.
Bundle MakeBundle(const std::string& folder, const BundleSpec& spec);

// Stall: the prompt is never answered. GrantPassingDescriptors: granted,
// but every descriptor it holds reaches the program (as no pkexec does).
// AskOnTerminal: no authentication agent answers, so it asks for a
// password on its controlling terminal ("Password: ", never answered) when
// it has one, and fails with 127 at once when it has none, as pkexec does.
enum class ElevationMode { Grant, Refuse, Fail, Stall, GrantPassingDescriptors, AskOnTerminal };
constexpr int kElevationRefusedExit = 126;  // the user dismissed the prompt
constexpr int kElevationFailedExit = 127;

struct ElevationHelper {
    std::string program;  // point the ElevationHelper setting here
    std::string recordFile;
    std::vector<RecordedRun> Runs() const { return ReadRuns(recordFile); }
};

// Copies the fake elevation helper into `folder` with the given behaviour.
ElevationHelper MakeElevationHelper(const std::string& folder, ElevationMode mode);

// Where the build put the two programs.
std::string AppProgramPath();
std::string ElevationProgramPath();

}  // namespace Standins
