// The error reporter started from a crash of an elevated run: it holds
// nothing of root's, only the user's ids and groups.
#include "diagnostics/report/reporter_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/support/planted_files.h"
#include "tests/support/run_as_user.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace Valdrex::Debug;

TEST(ReporterLaunch, FromAnElevatedRunItHoldsOnlyTheUsersIdsAndGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start the reporter as another user";
    Testing::TempDir dir;
    // The directory is made by root, but the shell runs as another user and has to create its
    // output file there, so everyone gets write access.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string out = dir.At("ids");
    // grep reads its own status, whose ids and groups it inherited from the launched shell. Tabs
    // become spaces for the comparison.
    const std::string command = "grep -E '^(Uid|Gid|Groups):' /proc/self/status | tr '\\t' ' ' > '" + out + "'";
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                    nullptr};
    const gid_t shared = Testing::FreeGroupId();
    ReporterIdentity identity{true, Testing::kNobodyUid, Testing::kNobodyGid};
    identity.groups[identity.groupCount++] = Testing::kNobodyGid;
    // A second group besides the user's main one shows that the whole list is handed over, not
    // just the primary group.
    identity.groups[identity.groupCount++] = shared;
    ASSERT_TRUE(LaunchProgramFromCrash("/bin/sh", argv, identity));
    const std::string n = std::to_string(Testing::kNobodyUid);
    // The kernel lists the groups in order.
    const std::string groups = std::to_string(std::min(shared, Testing::kNobodyGid)) + " " +
                               std::to_string(std::max(shared, Testing::kNobodyGid)) + " ";
    // Linux lists four ids per line: real, effective, saved and file system. A root id left in any
    // of them would fail the comparison.
    EXPECT_EQ(Testing::WaitForRecord(out), "Uid: " + n + " " + n + " " + n + " " + n + "\nGid: " + n + " " + n + " " +
                                               n + " " + n + "\nGroups: " + groups + "\n");
}

}  // namespace
