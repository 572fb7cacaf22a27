// Facts about the machine and its operating system: host name, system
// name and version, installed memory.
#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// The host name (gethostname); empty when it cannot be read.
std::string MachineName();

struct SystemVersion {
    int major = 0;  // VERSION_ID of os-release read as "%d.%d.%d"; 0 when absent
    int minor = 0;
    int patch = 0;
    std::string productName;    // NAME of os-release, else the kernel's name
    std::string productVersion; // VERSION_ID as it stands
    std::string build;          // BUILD_ID of os-release, else the kernel release
    std::string kernelName;     // uname: sysname
    std::string kernelRelease;  // uname: release
};

// /etc/os-release (or /usr/lib/os-release) and uname.
SystemVersion GetSystemVersion();

// The value of `key` in os-release text (quotes and backslash escapes
// removed); empty when absent.
std::string OsReleaseValue(const std::string& text, const std::string& key);

// Fills the version fields of `version` from os-release text.
void ApplyOsRelease(const std::string& text, SystemVersion* version);

// Installed memory in bytes (sysconf); 0 when unknown.
uint64_t MemorySize();

}  // namespace Platform
