// What the processor says about itself (vendor, brand, signature, feature
// flags, clock, packages) and the machine's model name, for the system
// information a crash or analytics report may carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

struct CpuDetails {
    std::string vendor;              // "GenuineIntel", "AuthenticAMD"; empty when unknown
    std::string brand;               // the model name
    std::vector<std::string> flags;  // feature flags as the kernel names them ("sse2", "pni", "sse4_1")
    uint64_t frequencyHz = 0;        // highest clock, else the current one; 0 when unknown
};

// The first processor's block of /proc/cpuinfo text, plus the highest clock
// of cpu0 from cpufreq when that is readable.
CpuDetails GetCpuDetails();
CpuDetails ParseCpuInfo(const std::string& cpuinfoText);

bool HasCpuFlag(const CpuDetails& details, const std::string& flag);

// The processor signature (CPUID leaf 1, EAX: stepping, model, family and
// their extended fields); 0 on processors without CPUID.
uint32_t CpuSignature();

// Distinct physical packages in the CPU topology; at least 1.
int CpuPackageCount();

// The machine's product name from the firmware tables; empty when unknown.
std::string MachineModel();

}  // namespace Platform
