/*
 * Holds four integers and parses, prints and compares them in order from major to build. Parse
 * yields either the null version or four parts of at least 0, so IsValid on its result tells
 * whether the text was accepted.
 */
#include "bootstrapper/patch/version.h"

#include <charconv>
#include <cstring>

#include "bootstrapper/helpers/platform_helpers.h"

namespace Bootstrapper {

Version::Version() { SetAll(-1); }

Version::Version(int32_t major, int32_t minor, int32_t revision, int32_t build)
    : parts_{major, minor, revision, build} {}

Version Version::Parse(const char* text) {
    if (text == nullptr || *text == '\0') return Version();
    // Read with from_chars rather than sscanf: the "C" rules whatever the
    // process locale, and an overflowing part fails instead of wrapping.
    int32_t parts[4];
    const char* p = text;
    const char* end = text + std::strlen(text);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // Checked before every part but the first: "1.2.3" reaches the end where the third dot
            // is due and gives the null version.
            if (p == end || *p != '.') return Version();
            ++p;
        }
        while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;  // as %d skips
        // from_chars takes a minus but no plus, so the plus is stepped over by hand. One followed
        // by a minus is left in place and fails, otherwise "+-0" would be read as 0.
        if (p != end && *p == '+' && p + 1 != end && *(p + 1) != '-') ++p;
        const auto result = std::from_chars(p, end, parts[i]);
        // The error comes first because from_chars leaves the part unset when it fails.
        if (result.ec != std::errc() || parts[i] < 0) return Version();
        p = result.ptr;
    }
    return Version(parts[0], parts[1], parts[2], parts[3]);
}

bool Version::FromBundle(const std::string& path, Version* out) {
    if (path.empty() || out == nullptr) return false;
    int32_t parts[4];
    if (!GetAppBundleVersion(path, parts)) return false;
    *out = Version(parts[0], parts[1], parts[2], parts[3]);
    return true;
}

void Version::SetAll(int32_t value) {
    for (int32_t& part : parts_) part = value;
}

int32_t Version::Part(int index) const { return index >= 0 && index < 4 ? parts_[index] : -1; }

bool Version::IsValid() const {
    for (int32_t part : parts_) {
        if (part < 0) return false;
    }
    return true;
}

int Version::Compare(const Version& other) const {
    for (int i = 0; i < 4; ++i) {
        if (parts_[i] != other.parts_[i]) return parts_[i] < other.parts_[i] ? -1 : 1;
    }
    return 0;
}

std::string Version::ToString() const {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        text += std::to_string(parts_[i]);
    }
    return text;
}

}  // namespace Bootstrapper
