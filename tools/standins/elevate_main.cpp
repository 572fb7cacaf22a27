// The fake elevation helper, called like pkexec: "<helper> <program> <args...>".
// It appends a run record and then, as "<executable>.conf" says with
// "mode=": grant runs the program in its place (without extra rights) with
// PKEXEC_UID set to the caller's uid; refuse exits 126, pkexec's code for a
// dismissed authentication; fail exits 127, its code for any other failure;
// stall never answers, as a prompt nobody attends (it gives up after a
// minute so that a forgotten one cannot linger).
#include "tools/standins/record.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    Standins::RecordedRun run = Standins::CurrentRun("elevate", argc, argv);
    std::string record, mode = "fail";
    for (const auto& [key, value] : Standins::ReadConfig(run.executable + ".conf")) {
        if (key == "record") record = value;
        else if (key == "mode") mode = value;
    }
    if (!record.empty()) Standins::AppendRun(record, run);
    if (mode == "refuse") return 126;
    if (mode == "stall") {
        sleep(60);
        return 127;
    }
    if (mode != "grant" || argc < 2) return 127;
    setenv("PKEXEC_UID", std::to_string(getuid()).c_str(), 1);
    execvp(argv[1], argv + 1);
    return 127;
}
