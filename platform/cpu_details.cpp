/*
 * Gathers facts about the processor and the machine from /proc, sysfs and the CPUID instruction.
 * GetCpuDetails feeds the text of /proc/cpuinfo to ParseCpuInfo, which touches no files itself,
 * and then prefers the maximum clock from cpufreq over the parsed one. Sources that cannot be read
 * leave empty or zero values, except that the package count falls back to 1.
 */
#include "platform/cpu_details.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace Platform {

namespace {

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    // The line above found a character that is not blank, so the search from the end finds one
    // too.
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A file that cannot be opened gives empty text, which the callers here take as "unknown".
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

CpuDetails ParseCpuInfo(const std::string& cpuinfoText) {
    CpuDetails details;
    std::istringstream lines(cpuinfoText);
    std::string line;
    bool seenProcessor = false;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, colon));
        const std::string value = Trim(line.substr(colon + 1));
        if (key == "processor") {
            // Stopping at the second block also keeps the flags from being appended once per
            // processor.
            if (seenProcessor) break;  // the first processor speaks for all
            seenProcessor = true;
        } else if (key == "vendor_id") {
            details.vendor = value;
        } else if (key == "model name") {
            details.brand = value;
        } else if (key == "flags") {
            std::istringstream words(value);
            for (std::string w; words >> w;) details.flags.push_back(w);
        } else if (key == "cpu MHz" && details.frequencyHz == 0) {
            double mhz = 0;  // "2445.412" whatever the process locale is
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), mhz);
            // The upper bound keeps the product, below 1e15, well within 64 bits. Text that is not
            // a number leaves the frequency at 0.
            if (parsed.ec == std::errc() && mhz > 0 && mhz < 1e9) details.frequencyHz = static_cast<uint64_t>(mhz * 1e6);
        }
    }
    return details;
}

CpuDetails GetCpuDetails() {
    CpuDetails details = ParseCpuInfo(ReadFile("/proc/cpuinfo"));
    const std::string khz = Trim(ReadFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
    // Empty text parses as 0, so without cpufreq the clock from /proc/cpuinfo stays. The file is
    // in kHz: 3500000 becomes 3500000000 Hz.
    const uint64_t max = std::strtoull(khz.c_str(), nullptr, 10);
    if (max > 0) details.frequencyHz = max * 1000;
    return details;
}

bool HasCpuFlag(const CpuDetails& details, const std::string& flag) {
    return std::find(details.flags.begin(), details.flags.end(), flag) != details.flags.end();
}

uint32_t CpuSignature() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when the processor does not support the leaf.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) return eax;
#endif
    return 0;
}

int CpuPackageCount() {
    std::set<int> packages;
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    for (long cpu = 0; cpu < configured; ++cpu) {
        std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id");
        int id = 0;
        // A failed read adds nothing, so a missing topology is not mistaken for package 0.
        if (in >> id) packages.insert(id);
    }
    return packages.empty() ? 1 : static_cast<int>(packages.size());
}

std::string MachineModel() { return Trim(ReadFile("/sys/class/dmi/id/product_name")); }

}  // namespace Platform
