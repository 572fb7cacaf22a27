// The patch region of a locale ("US", "EU", "KR", "CN", "SG"): the patch
// service and the agent are addressed per region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace Bootstrapper {

// Fixed map from locale code to region; keys compare without regard to case.
// Built on first use and never changed afterwards, so any thread may read it.
class LocaleRegionTable {
public:
    struct Hash {
        // Golden-ratio combination over the upper-cased characters.
        uint32_t operator()(const std::string& key) const;
    };
    struct Equal {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    static const LocaleRegionTable& Instance();

    // The region of `locale`, or nullptr when the table has no such locale.
    const std::string* Find(const std::string& locale) const;

private:
    LocaleRegionTable();
    std::unordered_map<std::string, std::string, Hash, Equal> regions_;
};

// The table's region for `locale`, else "US" (also for the empty text).
std::string GetRegionForLocale(const std::string& locale);

}  // namespace Bootstrapper
