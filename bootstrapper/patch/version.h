// A four-part program version (major, minor, revision, build), as the
// patch service and bundle version keys give it. A part of -1 is unset; the
// null version has all four unset, and a version is valid only when every
// part is at least 0.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

class Version {
public:
    // The null version.
    Version();
    Version(int32_t major, int32_t minor, int32_t revision, int32_t build);

    // "%d.%d.%d.%d" with no part negative (what follows the fourth number
    // is ignored); anything else (null, empty, fewer parts, a negative or
    // overflowing part) is the null version.
    static Version Parse(const char* text);
    static Version Parse(const std::string& text) { return Parse(text.c_str()); }
    // The version keys of the bundle at `path`; false, leaving `out`
    // untouched, for an empty path, a null `out` or an unreadable bundle.
    static bool FromBundle(const std::string& path, Version* out);

    void SetAll(int32_t value);
    // Index 0 (major) to 3 (build); -1 for an index outside.
    int32_t Part(int index) const;
    int32_t Build() const { return parts_[3]; }
    bool IsValid() const;

    // -1, 0 or 1, the first differing part from major to build deciding.
    int Compare(const Version& other) const;
    // The four parts in decimal joined by "."; the null one is "-1.-1.-1.-1".
    std::string ToString() const;

    bool operator==(const Version& o) const { return Compare(o) == 0; }
    bool operator!=(const Version& o) const { return Compare(o) != 0; }
    bool operator<(const Version& o) const { return Compare(o) < 0; }
    bool operator<=(const Version& o) const { return Compare(o) <= 0; }
    bool operator>(const Version& o) const { return Compare(o) > 0; }
    bool operator>=(const Version& o) const { return Compare(o) >= 0; }

private:
    int32_t parts_[4];
};

}  // namespace Bootstrapper
