/*
 * Checks how many CPUs the process may use, from two sources: the scheduler's affinity mask and
 * the quota of its cgroup. The first test narrows the real mask in a forked child, which sends its
 * counts back through a pipe. The second leaves the real system alone: each case writes imitations
 * of the proc and cgroup files below a temporary root and passes that root to CgroupCpuQuota.
 */
#include "platform/cpu.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// A process confined to fewer CPUs than the machine has counts only those:
// the count is read in a child whose affinity the test narrows.
TEST(PlatformCpu, TheUsableCountFollowsTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    const int allowed = CPU_COUNT(&all);
    if (allowed < 2) GTEST_SKIP() << "needs at least two CPUs in this process's mask";
    // Fewer than allowed in both branches, so a count that ignores the mask fails: 8 allowed CPUs
    // give 2, and 2 give 1.
    const int wanted = allowed >= 3 ? 2 : 1;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        // Takes CPUs from the allowed mask, whose numbers may have gaps; counting from 0 could
        // pick one the process may not use.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &narrow);
                ++taken;
            }
        // The -1 values reach the parent and fail the comparison there if the mask cannot be set.
        int answer[2] = {-1, -1};
        if (sched_setaffinity(0, sizeof(narrow), &narrow) == 0)
            answer[0] = Platform::AffinityCpuCount(), answer[1] = Platform::UsableCpuCount();
        (void)!write(pipeFds[1], answer, sizeof(answer));
        // Ends the child without running the exit handlers or the remaining tests it inherited
        // from the parent.
        _exit(0);
    }
    // With this end open in the parent, read would wait forever if the child died before writing.
    close(pipeFds[1]);
    int answer[2] = {0, 0};
    EXPECT_EQ(read(pipeFds[0], answer, sizeof(answer)), static_cast<ssize_t>(sizeof(answer)));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(answer[0], wanted);
    EXPECT_EQ(answer[1], wanted);
}

// The quota files of cgroup v1 and v2 laid out in a fixture folder: the
// tightest quota on the process's cgroup or above it, rounded up to whole
// CPUs, and none where every level says "max" or -1.
TEST(PlatformCpu, TheCgroupQuotaIsTheTightestOnTheWayUp) {
    struct Case {
        const char* name;
        const char* cgroup;     // /proc/self/cgroup
        const char* mountinfo;  // /proc/self/mountinfo
        std::vector<std::pair<const char*, const char*>> files;
        int quota;
    };
    const char* v2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
    const char* v1Mount =
        "31 23 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
        "32 23 0:28 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
    // Zero stands for no quota. 250000 over 100000 is 2.5 CPUs and gives 3; 25000 over 100000
    // gives 1, not 0. In the subtree case the mount shows /machine at the mount point, so
    // /machine/vm1 is read at /sys/fs/cgroup/vm1.
    const Case cases[] = {
        {"v2, no quota", "0::/user.slice/app\n", v2Mount,
         {{"sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"}}, 0},
        {"v2, two and a half CPUs", "0::/box\n", v2Mount, {{"sys/fs/cgroup/box/cpu.max", "250000 100000\n"}}, 3},
        {"v2, a parent's quota is tighter", "0::/outer/inner\n", v2Mount,
         {{"sys/fs/cgroup/outer/cpu.max", "100000 100000\n"}, {"sys/fs/cgroup/outer/inner/cpu.max", "400000 100000\n"}},
         1},
        {"v2, a quarter CPU is one", "0::/tiny\n", v2Mount, {{"sys/fs/cgroup/tiny/cpu.max", "25000 100000\n"}}, 1},
        {"v2, the namespace's root", "0::/\n", v2Mount, {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 2},
        {"v1, quota over period", "5:memory:/docker/c1\n4:cpu,cpuacct:/docker/c1\n", v1Mount,
         {{"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_quota_us", "400000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1, unlimited", "4:cpu,cpuacct:/docker/c1\n", v1Mount,
         {{"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_period_us", "100000\n"}},
         0},
        {"a mount of a subtree", "0::/machine/vm1\n",
         "30 23 0:26 /machine /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/vm1/cpu.max", "300000 100000\n"}}, 3},
        {"no cgroup mounted", "0::/box\n", "20 1 8:1 / / rw - ext4 /dev/vda rw\n",
         {{"sys/fs/cgroup/box/cpu.max", "100000 100000\n"}}, 0},
        {"garbage in the quota file", "0::/box\n", v2Mount, {{"sys/fs/cgroup/box/cpu.max", "lots\n"}}, 0},
    };
    for (const Case& c : cases) {
        Testing::TempDir dir;
        dir.Write("proc/self/cgroup", c.cgroup);
        dir.Write("proc/self/mountinfo", c.mountinfo);
        for (const auto& [path, text] : c.files) dir.Write(path, text);
        EXPECT_EQ(Platform::CgroupCpuQuota(dir.path()), c.quota) << c.name;
    }
}

}  // namespace
