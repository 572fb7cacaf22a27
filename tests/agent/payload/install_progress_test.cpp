/*
 * Feeds a series of JSON objects into one progress record and checks when an update counts as a
 * change. The record carries over between calls, so the order of the reads matters.
 */
#include "agent/payload/install_progress.h"

#include "json/reader.h"
#include "json/typed_access.h"

#include <gtest/gtest.h>

namespace Agent {
namespace {

json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

TEST(InstallProgressTest, ReportsOnlyRealChanges) {
    InstallProgressInfo progress;
    const json::Object first = Parse(R"({"state": 1001, "progress": 0.25, "download_rate": 100,
                                          "error_details": {"a": "b"}, "download_total": [1, 2]})");
    EXPECT_TRUE(UpdateInstallProgress(first, progress));
    EXPECT_FALSE(UpdateInstallProgress(first, progress));  // the same values again
    // Only the rate moves, from 100 to 101. Members missing from this object keep their stored
    // values, as the details below show.
    EXPECT_TRUE(UpdateInstallProgress(Parse(R"({"download_rate": 101})"), progress));
    EXPECT_EQ(progress.errorDetails, (std::map<std::string, std::string>{{"a", "b"}}));
    // Details holding a number leave the stored ones unchanged.
    EXPECT_FALSE(UpdateInstallProgress(Parse(R"({"error_details": {"a": "c", "n": 1}})"), progress));
    EXPECT_EQ(progress.errorDetails.at("a"), "b");
    // The error before the last read is kept.
    UpdateInstallProgress(Parse(R"({"error": 2300})"), progress);
    UpdateInstallProgress(Parse(R"({"error": 0})"), progress);
    // Reading 0 after 2300 moves 2300 into previousError before error becomes 0.
    EXPECT_EQ(progress.previousError, 2300u);
    EXPECT_EQ(progress.error, 0u);
}

}  // namespace
}  // namespace Agent
