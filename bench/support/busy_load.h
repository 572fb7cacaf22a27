// A CPU load beside a benchmark, as other work on a busy machine makes it:
// `--load N` on a benchmark's command line starts N processes that spin
// until the benchmark ends (they inherit its CPU affinity, so under
// `taskset -c 0-3 ... --load 4` they load the same four cores). The option
// is taken out of the arguments before Google Benchmark reads them. The
// processes die with the benchmark, also when it is killed.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Bench {

class BusyLoad {
public:
    // Reads and removes "--load N" (or "--load=N"); starts the processes.
    BusyLoad(int* argc, char** argv) {
        int count = 0;
        int out = 1;
        for (int i = 1; i < *argc; ++i) {
            if (std::strcmp(argv[i], "--load") == 0 && i + 1 < *argc) {
                count = std::atoi(argv[++i]);
            } else if (std::strncmp(argv[i], "--load=", 7) == 0) {
                count = std::atoi(argv[i] + 7);
            } else {
                argv[out++] = argv[i];
            }
        }
        *argc = out;
        const pid_t parent = getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) _exit(0);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) m_children.push_back(pid);
        }
        if (count > 0) std::printf("load: %d busy processes beside the benchmark\n", count);
    }
    ~BusyLoad() {
        for (pid_t pid : m_children) kill(pid, SIGKILL);
        for (pid_t pid : m_children) waitpid(pid, nullptr, 0);
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    std::vector<pid_t> m_children;
};

}  // namespace Bench
