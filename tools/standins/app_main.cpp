// The fake bundle program: stands in for the agent launch target, the
// client and the error reporter. It appends a run record (argument vector,
// working folder, user ids) to the file its configuration names, prints the
// configured text and exits with the configured code. The configuration is
// Contents/Resources/standin.conf of its bundle, or "<executable>.conf"
// outside a bundle; without one it records nothing and exits 0.
#include "tools/standins/record.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    Standins::RecordedRun run = Standins::CurrentRun("app", argc, argv);
    const std::string& exe = run.executable;
    const std::string folder = exe.substr(0, exe.rfind('/'));
    const std::string bundleSuffix = "/Contents/MacOS";
    std::string config = exe + ".conf";
    if (folder.size() > bundleSuffix.size() &&
        folder.compare(folder.size() - bundleSuffix.size(), bundleSuffix.size(), bundleSuffix) == 0)
        config = folder.substr(0, folder.size() - 5) + "Resources/standin.conf";

    std::string record, text;
    int exitCode = 0;
    long sleepMs = 0;
    for (const auto& [key, value] : Standins::ReadConfig(config)) {
        if (key == "record") record = value;
        else if (key == "exit") exitCode = std::atoi(value.c_str());
        else if (key == "sleep_ms") sleepMs = std::atol(value.c_str());
        else if (key == "stdout") text = value;
    }
    if (!record.empty() && !Standins::AppendRun(record, run)) return 125;
    if (!text.empty()) std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    return exitCode;
}
