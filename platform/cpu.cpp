#include "platform/cpu.h"

#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace Platform {

namespace {

bool ReadInt(const std::string& path, int* out) {
    std::ifstream in(path);
    return static_cast<bool>(in >> *out);
}

}  // namespace

int LogicalCpuCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int PhysicalCpuCount() {
    std::set<std::pair<int, int>> cores;  // (package, core)
    const int logical = LogicalCpuCount();
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    if (configured < logical) configured = logical;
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

}  // namespace Platform
