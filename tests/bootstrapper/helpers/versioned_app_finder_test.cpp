/*
 * Builds small folder trees in a temporary directory, searches them for the newest versioned copy
 * of an application and checks the build, path and mask that come back. The fixture makes the
 * folders and runs a search with a fresh finder; tests that look at the finder's own state create
 * one themselves. The last test needs no folders: it compiles the name pattern with PCRE directly,
 * which reaches names that a path cannot carry.
 */
#include "bootstrapper/helpers/versioned_app_finder.h"

// The edition numbers and the variant masks meet in the same callers (the
// agent build queries), so both headers must build together.
#include "bootstrapper/product/personality.h"

#include <pcre.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace Bootstrapper {
namespace {

using ::Testing::TempDir;

class VersionedAppFinderTest : public ::testing::Test {
protected:
    // Makes the bundle as a directory. Where a test wants a plain file instead, it calls
    // dir.Write.
    void Versioned(const std::string& folder, const std::string& bundle = "Agent.app") {
        dir.MakeDirectory(folder + "/" + bundle);
    }
    // {build, path} found for `mask` when searching for Agent.app.
    std::pair<int32_t, std::string> Find(int32_t mask, const std::string& application = "Agent.app") {
        VersionedAppFinder finder(mask);
        finder.Search(dir.At(application).c_str());
        // Build 0 is a valid result, so "found" has to mean zero or more, with -1 for nothing.
        EXPECT_EQ(finder.Found(), finder.GetBuild() >= 0);
        return {finder.GetBuild(), finder.GetPath()};
    }
    TempDir dir;
};

// Nearly all the decoys carry numbers above 1200, so one accepted by mistake would win as the
// newest and show up in the result.
TEST_F(VersionedAppFinderTest, NewestBuildOfTheAskedVariants) {
    Versioned("Agent.1000");
    Versioned("Agent.beta.1200");
    Versioned("Agent.ptr.1100");
    // As text "900" sorts after "1000", so the retail case also shows that builds are compared as
    // numbers.
    Versioned("Agent.900");
    dir.Write("Agent.5000", "a file, not a folder");
    Versioned("Agent.beta.9000", "Other.app");  // no Agent.app inside
    dir.Write("Agent.ptr.8000/Agent.app", "a file, not a bundle");
    Versioned("Agent.x.y.5");                     // two middle parts
    Versioned("Agent.beta.x");                    // no build number
    // Cut down to 32 bits this would become 1215752191 and beat every real build, so the folder
    // has to be skipped.
    Versioned("Agent.99999999999");               // beyond 32 bits
    Versioned("Agents.3000", "Agents.app");       // another application
    // A combined mask takes the newest among its own variants: retail 1000 and ptr 1100 give 1100,
    // while beta 1200 stays out.
    const struct {
        int32_t mask;
        int32_t build;
        const char* folder;
    } cases[] = {
        {VARIANT_MASK_RETAIL, 1000, "Agent.1000"},
        {0, 1000, "Agent.1000"},
        {VARIANT_MASK_BETA, 1200, "Agent.beta.1200"},
        {VARIANT_MASK_PUBLIC_TEST, 1100, "Agent.ptr.1100"},
        {VARIANT_MASK_RETAIL | VARIANT_MASK_PUBLIC_TEST, 1100, "Agent.ptr.1100"},
        {VARIANT_MASK_ANY, 1200, "Agent.beta.1200"},
    };
    for (const auto& c : cases) {
        const auto [build, path] = Find(c.mask);
        EXPECT_EQ(build, c.build) << c.mask;
        EXPECT_EQ(path, dir.At(std::string(c.folder) + "/Agent.app")) << c.mask;
    }
}

TEST_F(VersionedAppFinderTest, AnyVariantWhenTheAskedOneIsMissing) {
    Versioned("Agent.beta.1200");
    VersionedAppFinder finder(VARIANT_MASK_RETAIL);
    finder.Search(dir.At("Agent.app").c_str());
    EXPECT_EQ(finder.GetBuild(), 1200);
    // The fall-back widens the finder's own mask, so a caller can tell afterwards that the asked
    // variant was not there.
    EXPECT_EQ(finder.GetVariantMask(), VARIANT_MASK_ANY);
}

TEST_F(VersionedAppFinderTest, NothingFound) {
    Versioned("Agent.x.y.5");
    VersionedAppFinder finder(0);
    // The 0 is replaced before any search runs.
    EXPECT_EQ(finder.GetVariantMask(), 1);
    // A null path finds nothing and leaves the finder usable for the next search.
    finder.Search(nullptr);
    EXPECT_FALSE(finder.Found());
    finder.Search(dir.At("Agent.app").c_str());
    EXPECT_FALSE(finder.Found());
    EXPECT_EQ(finder.GetBuild(), -1);
    EXPECT_EQ(finder.GetPath(), "");
    VersionedAppFinder missing(VARIANT_MASK_ANY);
    missing.Search(dir.At("none/Agent.app").c_str());
    EXPECT_FALSE(missing.Found());
}

TEST_F(VersionedAppFinderTest, NamesIgnoreCaseAndAnEmptyBuildIsZero) {
    Versioned("agent.BETA.7");
    EXPECT_EQ(Find(VARIANT_MASK_BETA).first, 7);
    // The name ends right after the dot. If it did not match, the search would fall back to any
    // variant and return the 7 from above instead of 0.
    Versioned("AGENT.");
    EXPECT_EQ(Find(VARIANT_MASK_RETAIL).first, 0);
}

TEST_F(VersionedAppFinderTest, NameCharactersNeverActAsPattern) {
    // Unquoted, "(x86)+" would be a group and "[1]" a class.
    Versioned("Agent (x86)+[1].1000", "Agent (x86)+[1].app");
    EXPECT_EQ(Find(VARIANT_MASK_RETAIL, "Agent (x86)+[1].app").first, 1000);
    // Unquoted, "|" would split the pattern and leave the build unmatched.
    Versioned("Ag|ent?^$.1000", "Ag|ent?^$.app");
    EXPECT_EQ(Find(VARIANT_MASK_RETAIL, "Ag|ent?^$.app").first, 1000);
    // A "\" in a path is a separator, so "\E" reaches the pattern only
    // through a name; the pattern test below covers it.
}

// In PCRE "\E" ends a stretch quoted with "\Q". If the one inside a name did so, the ".*" after it
// would act as a pattern and "xanything.3" would match.
TEST(VersionedAppPattern, QuotedNameMatchesOnlyItself) {
    const struct {
        const char* name;
        const char* subject;
        bool matches;
    } cases[] = {
        {"Agent", "Agent.1000", true},
        {"Agent", "agent.beta.12", true},
        {"Agent", "Agent.x.y.5", false},
        {"A.gent", "AXgent.1", false},
        {"A.gent", "A.gent.1", true},
        {"A+", "AA.1", false},
        {"A+", "A+.1", true},
        {"x\\E.*", "x\\E.*.3", true},
        {"x\\E.*", "xanything.3", false},
        {"x\\E.*", "x\\Eabc.3", false},
        {"end\\", "end\\.3", true},
        {"(", "(.3", true},
    };
    for (const auto& c : cases) {
        const char* error = nullptr;
        int offset = 0;
        pcre* pattern = pcre_compile(VersionedAppFinder::BuildPattern(c.name).c_str(), PCRE_CASELESS, &error,
                                     &offset, nullptr);
        // An unquoted "(" would already fail here, as a group that is never closed.
        ASSERT_NE(pattern, nullptr) << c.name << ": " << (error ? error : "");
        // PCRE uses two thirds of the vector for offsets, here two pairs. If more groups match
        // than fit, it returns 0, so the check below takes any result from 0 up as a match.
        int groups[6];
        const std::string subject = c.subject;
        const int rc = pcre_exec(pattern, nullptr, subject.c_str(), static_cast<int>(subject.size()), 0, 0,
                                 groups, 6);
        EXPECT_EQ(rc >= 0, c.matches) << c.name << " ~ " << c.subject;
        pcre_free(pattern);
    }
}

}  // namespace
}  // namespace Bootstrapper
