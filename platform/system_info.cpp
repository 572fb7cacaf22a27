/*
 * Asks the system for its host name, version and memory size at each call, keeping no state. For
 * the version, uname fills the fields first and os-release text is parsed over them, so the
 * kernel's values remain where that text gives no name or build. Failures show as empty strings or
 * zeros.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace Platform {

std::string MachineName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

std::string OsReleaseValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
        // The key must start the line with '=' right after it, so NAME does not match PRETTY_NAME=
        // or NAME_X=.
        if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != '=') continue;
        const std::string raw = line.substr(key.size() + 1);
        std::string value;
        char quote = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
                // Inside single quotes a backslash is an ordinary character; elsewhere it is
                // dropped and the next character kept, even a quote.
                value.push_back(raw[++i]);
            } else {
                value.push_back(c);
            }
        }
        // The loop goes on, so the last of several assignments wins.
        found = value;
    }
    return found;
}

void ApplyOsRelease(const std::string& text, SystemVersion* version) {
    const std::string name = OsReleaseValue(text, "NAME");
    if (!name.empty()) version->productName = name;
    version->productVersion = OsReleaseValue(text, "VERSION_ID");
    int parts[3] = {0, 0, 0};
    // Parts that do not parse keep their 0: "22.04" gives 22, 4, 0.
    std::sscanf(version->productVersion.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
    version->major = parts[0];
    version->minor = parts[1];
    version->patch = parts[2];
    const std::string build = OsReleaseValue(text, "BUILD_ID");
    if (!build.empty()) version->build = build;
}

SystemVersion GetSystemVersion() {
    SystemVersion version;
    utsname uts{};
    if (uname(&uts) == 0) {
        version.kernelName = uts.sysname;
        version.kernelRelease = uts.release;
        version.productName = uts.sysname;
        version.build = uts.release;
    }
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        ApplyOsRelease(text.str(), &version);
        break;
    }
    return version;
}

uint64_t MemorySize() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 when it cannot answer, which would turn into a huge number in the unsigned
    // cast.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

}  // namespace Platform
