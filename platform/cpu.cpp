/*
 * Counts CPUs from sysconf, the sysfs topology, the affinity mask and the cgroup files, and takes
 * the smallest limit as the usable count. An affinity mask or quota that cannot be read gives 0
 * and then sets no limit. For the quota, CgroupCpuQuota pairs the lines of /proc/self/cgroup with
 * the mounts found by CgroupMounts, and PathQuota climbs from the process's cgroup to the mounted
 * folder, asking FolderQuota at each level.
 */
#include "platform/cpu.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

namespace {

bool ReadInt(const std::string& path, int* out) {
    std::ifstream in(path);
    return static_cast<bool>(in >> *out);
}

// One line of /proc/self/mountinfo that mounts a cgroup hierarchy.
struct CgroupMount {
    std::string root;   // the hierarchy's folder that is mounted
    std::string point;  // where it is mounted
    bool v2 = false;
    bool cpu = false;   // v1: the hierarchy has the cpu controller
};

std::vector<CgroupMount> CgroupMounts(const std::string& root) {
    std::vector<CgroupMount> mounts;
    std::ifstream in(root + "/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, mountRoot, point, options, word;
        if (!(fields >> id >> parent >> device >> mountRoot >> point >> options)) continue;
        // The number of optional fields varies, so words are skipped up to the lone "-". If it is
        // missing, the stream runs out and the next read drops the line.
        while (fields >> word && word != "-") {
        }
        std::string type, source, super;
        if (!(fields >> type >> source >> super)) continue;
        CgroupMount mount{mountRoot, point};
        if (type == "cgroup2") {
            mount.v2 = true;
        } else if (type == "cgroup") {
            // A v1 mount lists its controllers among the super options, as in "rw,cpu,cpuacct".
            // Whole items are compared, so "cpuset" or "cpuacct" alone does not count as "cpu".
            std::istringstream list(super);
            std::string option;
            while (std::getline(list, option, ','))
                if (option == "cpu") mount.cpu = true;
            if (!mount.cpu) continue;
        } else {
            continue;
        }
        mounts.push_back(mount);
    }
    return mounts;
}

// The quota in CPUs of one cgroup folder, or 0 when it has none.
double FolderQuota(const std::string& folder, bool v2) {
    if (v2) {
        std::ifstream in(folder + "/cpu.max");
        std::string quota;
        double period = 0;
        // The quota is read as text because it may be the word "max", meaning no limit. "150000
        // 100000" gives 1.5 CPUs.
        if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
        const double value = std::strtod(quota.c_str(), nullptr);
        return value > 0 ? value / period : 0;
    }
    std::ifstream quotaIn(folder + "/cpu.cfs_quota_us");
    std::ifstream periodIn(folder + "/cpu.cfs_period_us");
    double quota = 0, period = 0;
    // cgroup v1 writes -1 for an unlimited quota, which the test for values up to 0 turns into
    // "none".
    if (!(quotaIn >> quota) || !(periodIn >> period) || quota <= 0 || period <= 0) return 0;
    return quota / period;
}

// The tightest quota from `path` (a cgroup below the mount's root) up to
// the mounted folder.
double PathQuota(const std::string& root, const CgroupMount& mount, std::string path) {
    // When only part of the hierarchy is mounted, that part is cut from the path: root "/a" and
    // path "/a/b" leave "/b" below the mount point. A path that does not start with the root gives
    // no quota.
    if (mount.root != "/") {
        if (path.compare(0, mount.root.size(), mount.root) != 0) return 0;
        path.erase(0, mount.root.size());
    }
    double tightest = 0;
    // "/a/b" is followed by "/a" and then "". The exit test comes after the reading, so the
    // mounted folder's own quota counts too.
    while (true) {
        const double quota = FolderQuota(root + mount.point + path, mount.v2);
        if (quota > 0 && (tightest == 0 || quota < tightest)) tightest = quota;
        if (path.empty() || path == "/") break;
        const std::size_t slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
    return tightest;
}

}  // namespace

int LogicalCpuCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int PhysicalCpuCount() {
    // Hyperthreads of one core share the same pair, so the set counts them once. The package is
    // part of the key because core ids repeat between packages.
    std::set<std::pair<int, int>> cores;  // (package, core)
    const int logical = LogicalCpuCount();
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    if (configured < logical) configured = logical;
    // CPU numbers can have gaps when some are offline, so the loop covers the configured CPUs and
    // skips those without a readable topology.
    for (long cpu = 0; cpu < configured; ++cpu) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        int package = 0;
        int core = 0;
        if (!ReadInt(base + "physical_package_id", &package) || !ReadInt(base + "core_id", &core)) continue;
        cores.insert({package, core});
    }
    if (cores.empty()) return logical;
    return static_cast<int>(cores.size());
}

int AffinityCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return CPU_COUNT(&set);
}

int CgroupCpuQuota(const std::string& root) {
    const std::vector<CgroupMount> mounts = CgroupMounts(root);
    if (mounts.empty()) return 0;
    std::ifstream in(root + "/proc/self/cgroup");
    std::string line;
    double tightest = 0;
    while (std::getline(in, line)) {
        // hierarchy-id:controllers:path; v2's line is "0::path".
        const std::size_t first = line.find(':');
        // Only the first two colons split the line; the path may contain more.
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        bool cpu = false;
        std::istringstream list(controllers);
        std::string name;
        while (std::getline(list, name, ','))
            if (name == "cpu") cpu = true;
        for (const CgroupMount& mount : mounts) {
            // An empty controller list marks the v2 line, which goes with v2 mounts only. A v1
            // line such as "4:cpu,cpuacct:/a" goes with v1 mounts, and only if it names cpu.
            if (mount.v2 != controllers.empty() || (!mount.v2 && !cpu)) continue;
            const double quota = PathQuota(root, mount, path);
            if (quota > 0 && (tightest == 0 || quota < tightest)) tightest = quota;
        }
    }
    if (tightest <= 0) return 0;
    const int whole = static_cast<int>(tightest);
    // Rounds up: 1.5 gives 2, 2.0 stays 2, and 0.5 gives 1.
    return std::max(1, tightest > whole ? whole + 1 : whole);
}

int UsableCpuCount() {
    int count = PhysicalCpuCount();
    const int affinity = AffinityCpuCount();
    if (affinity > 0) count = std::min(count, affinity);
    const int quota = CgroupCpuQuota();
    if (quota > 0) count = std::min(count, quota);
    return std::max(count, 1);
}

}  // namespace Platform
