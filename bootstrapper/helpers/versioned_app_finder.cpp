/*
 * Finds the installed application folder with the highest build number next to a given path.
 * Search splits the path into folder and name, compiles a pattern for that name and walks the
 * folder; VisitEntry passes each subfolder to Consider, which filters by variant, checks that the
 * bundle exists and keeps the best build so far. When the first walk leaves no build, a second one
 * accepts every variant. The compiled pattern belongs to the object and is freed on recompiling
 * and in the destructor.
 */
#include "bootstrapper/helpers/versioned_app_finder.h"

#include <pcre.h>

#include <boost/algorithm/string/predicate.hpp>

#include <limits>

#include "core/file/file_api.h"
#include "core/file/path.h"

namespace Bootstrapper {

namespace {

constexpr size_t kPathBufferSize = 1024;
// The best path must fit a 1,024-byte buffer with room to spare.
constexpr size_t kMaxBestPathLength = 1022;

// The size is compared first, so an entry shorter than the prefix never matches on its part alone.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           boost::algorithm::iequals(std::string_view(text).substr(0, prefix.size()), prefix);
}

// Decimal digits as a build; false when they do not fit 32 bits.
bool ParseBuild(const std::string& digits, int32_t* build) {
    // The limit is tested after each digit, so the 64-bit value cannot overflow however long the
    // text is. No digits at all give build 0.
    int64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<int32_t>::max()) return false;
    }
    *build = static_cast<int32_t>(value);
    return true;
}

}  // namespace

VersionedAppFinder::VersionedAppFinder(int32_t variantMask) : variantMask_(variantMask) {}

VersionedAppFinder::~VersionedAppFinder() {
    if (pattern_ != nullptr) pcre_free(pattern_);
}

std::string VersionedAppFinder::BuildPattern(const std::string& name) {
    // Inside \Q...\E everything is literal except "\E" itself, which ends
    // the quote: each one is closed, written as an escaped pair, reopened.
    std::string quoted = "\\Q";
    // A name a\Eb becomes \Qa\E\\E\Qb\E, which matches the original four characters literally.
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size() && name[i + 1] == 'E') {
            quoted += "\\E\\\\E\\Q";
            ++i;
        } else {
            quoted += name[i];
        }
    }
    quoted += "\\E";
    // The optional middle part takes one word such as a variant. For the name "Game", both
    // "Game.123" and "Game.beta.123" capture "123", "Game." captures an empty text, and "Game.x"
    // does not match.
    return "^" + quoted + "\\.(?:\\w+\\.)?(\\d*)$";
}

void VersionedAppFinder::Search(const char* applicationPath) {
    if (applicationPath == nullptr) return;
    const char* fileName = Valdrex::File::GetFileName(applicationPath);
    // The pointer difference is the length of the folder part, separator included; it is 0 for a
    // bare file name, which then means the current folder.
    std::string directory(applicationPath, static_cast<size_t>(fileName - applicationPath));
    const char* extension = Valdrex::File::FindExtension(fileName);
    std::string name(fileName, static_cast<size_t>(extension - fileName));
    if (directory.empty()) directory = "./";
    // Reduces a run of trailing separators to one, since Walk removes exactly one: "/a//" becomes
    // "/a/".
    while (directory.size() > 1 && Valdrex::File::IsSeparator(directory.back()) &&
           Valdrex::File::IsSeparator(directory[directory.size() - 2])) {
        directory.pop_back();
    }
    if (!Valdrex::File::IsSeparator(directory.back())) directory += '/';
    // Refused input returns before any member is changed.
    if (directory.size() >= kPathBufferSize || name.size() >= kPathBufferSize || name.empty()) return;
    name_ = name;
    directory_ = directory;

    if (pattern_ != nullptr) pcre_free(pattern_);
    const char* error = nullptr;
    int errorOffset = 0;
    pattern_ = pcre_compile(BuildPattern(name_).c_str(), PCRE_CASELESS, &error, &errorOffset, nullptr);
    if (pattern_ == nullptr) return;

    Walk();
    // A negative best build means that no folder qualified. The widened mask stays in the object
    // after the second walk.
    if (bestBuild_ < 0) {
        variantMask_ = VARIANT_MASK_ANY;
        Walk();
    }
}

void VersionedAppFinder::Walk() {
    std::string directory = directory_;
    // The walk takes the folder without its trailing separator (but "/" whole).
    if (directory.size() > 1) directory.pop_back();
    // The object itself travels as user data, because the callback receives nothing else that
    // leads back to it.
    Valdrex::File::EnumerateDirectory(directory.c_str(), this, &VisitEntry, false);
}

bool VersionedAppFinder::VisitEntry(const Valdrex::File::EnumerateEntry* entry) {
    if (entry == nullptr || entry->userData == nullptr || entry->name == nullptr) return true;
    if (entry->isDirectory == 0) return true;
    static_cast<VersionedAppFinder*>(entry->userData)->Consider(entry->name);
    return true;
}

void VersionedAppFinder::Consider(const std::string& entryName) {
    int32_t variant = 0;
    // The longer prefixes must be tested first: "Game.beta.5" also starts with "Game." and would
    // otherwise count as retail. A name that fits none keeps variant 0 and fails the mask test.
    if (StartsWithNoCase(entryName, name_ + ".beta.")) {
        variant = VARIANT_MASK_BETA;
    } else if (StartsWithNoCase(entryName, name_ + ".ptr.")) {
        variant = VARIANT_MASK_PUBLIC_TEST;
    } else if (StartsWithNoCase(entryName, name_ + ".")) {
        variant = VARIANT_MASK_RETAIL;
    }
    if ((variant & GetVariantMask()) == 0) return;

    // The bundle inside carries the plain name: entry "Game.123" must contain "Game.app".
    const std::string bundlePath = directory_ + entryName + "/" + name_ + ".app";
    if (Valdrex::File::GetPathType(bundlePath.c_str()) != Valdrex::File::PATH_DIRECTORY) return;

    // PCRE needs three integers for each pair it returns: one pair for the whole match and one for
    // the build digits, which land in groups[2] and groups[3].
    int groups[6] = {};
    const int matched = pcre_exec(static_cast<pcre*>(pattern_), nullptr, entryName.c_str(),
                                  static_cast<int>(entryName.size()), 0, 0, groups, 6);
    if (matched < 2 || groups[2] < 0) return;
    const std::string digits = entryName.substr(static_cast<size_t>(groups[2]),
                                                static_cast<size_t>(groups[3] - groups[2]));
    int32_t build = 0;
    // A number above 2147483647 drops the folder; it is not clamped.
    if (!ParseBuild(digits, &build)) return;
    // The strict comparison keeps the first of two equal builds. A path that is too long leaves
    // bestBuild_ alone, so a lower build with a shorter path can still be chosen.
    if (build > bestBuild_ && bundlePath.size() <= kMaxBestPathLength) {
        bestBuild_ = build;
        bestPath_ = bundlePath;
    }
}

}  // namespace Bootstrapper
