// A CPU load beside a benchmark, as other work on a busy machine makes it,
// and the cores the benchmark may use. On a benchmark's command line:
//   --load N     N processes that spin until the benchmark ends (they die
//                with it, also when it is killed)
//   --cpus LIST  the benchmark's threads and children, and the spinning
//                processes, confined to the cores of LIST ("0-3", "0,2,4-7"),
//                as `taskset -c LIST` does
// Both are taken out of the arguments before Google Benchmark reads them.
// A benchmark whose setup is long applies them once its setup is done
// (Begin), so the setup runs on the whole machine; every thread that
// exists then is confined, and the program's thread counts follow, since
// they are taken on first use, after the setup.
#pragma once

#include <dirent.h>
#include <sched.h>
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
    // Reads and removes the options; applies them now unless `deferred`.
    BusyLoad(int* argc, char** argv, bool deferred = false) {
        int out = 1;
        for (int i = 1; i < *argc; ++i) {
            const std::string arg = argv[i];
            if ((arg == "--load" || arg == "--cpus") && i + 1 < *argc) {
                Take(arg.substr(2), argv[++i]);
            } else if (arg.rfind("--load=", 0) == 0 || arg.rfind("--cpus=", 0) == 0) {
                Take(arg.substr(2, 4), arg.substr(7));
            } else {
                argv[out++] = argv[i];
            }
        }
        *argc = out;
        if (!deferred) Begin();
    }
    // The cores and load given, applied by Begin.
    BusyLoad(std::string cpus, int load) : m_load(load), m_cpus(std::move(cpus)) {}
    ~BusyLoad() {
        for (pid_t pid : m_children) kill(pid, SIGKILL);
        for (pid_t pid : m_children) waitpid(pid, nullptr, 0);
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    // Confines the process and starts the load, once.
    void Begin() {
        if (m_begun) return;
        m_begun = true;
        if (!m_cpus.empty()) ConfineThreads(m_cpus);
        const pid_t parent = getpid();
        for (int i = 0; i < m_load; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) _exit(0);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) m_children.push_back(pid);
        }
        if (!m_cpus.empty() || m_load > 0)
            std::printf("cpus: %s; load: %d busy processes beside the benchmark\n",
                        m_cpus.empty() ? "all" : m_cpus.c_str(), m_load);
    }

private:
    void Take(const std::string& name, const std::string& value) {
        if (name == "load") m_load = std::atoi(value.c_str());
        else m_cpus = value;
    }

public:
    // Every thread of the process to the cores of `cpus` ("all": every
    // core); those started later inherit it.
    static void ConfineThreads(const std::string& cpus) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (cpus == "all") {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
        }
        const char* p = cpus == "all" ? "" : cpus.c_str();
        while (*p) {
            char* end = nullptr;
            const long first = std::strtol(p, &end, 10);
            long last = first;
            if (*end == '-') last = std::strtol(end + 1, &end, 10);
            for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu)
                if (cpu >= 0) CPU_SET(cpu, &set);
            if (end == p) break;
            p = *end == ',' ? end + 1 : end;
        }
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (dirent* task = readdir(tasks))
                if (task->d_name[0] != '.') sched_setaffinity(std::atoi(task->d_name), sizeof set, &set);
            closedir(tasks);
        }
        sched_setaffinity(0, sizeof set, &set);
    }

private:
    int m_load = 0;
    std::string m_cpus;
    bool m_begun = false;
    std::vector<pid_t> m_children;
};

}  // namespace Bench
