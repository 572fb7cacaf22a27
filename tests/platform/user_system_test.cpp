/*
 * Checks platform queries about users, the system release and the processor against the code that
 * answers them. Decisions that depend on outside state get it as an argument: user ids and an
 * environment lookup, os-release text, cpuinfo text. Tables of made-up input can therefore cover
 * cases the test machine never shows. Questions with no such argument run against the real machine
 * and are held to loose bounds, and the user id checks run through a helper under switched ids.
 */
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "platform/system_info.h"
#include "platform/user.h"
#include "tests/support/run_as_user.h"

namespace {

// With effective id 0, PKEXEC_UID is tried before SUDO_UID, and a value counts only when the whole
// string is a usable id. "1000 " fails for its trailing space, 99999999999 does not fit 32 bits,
// and 4294967295 is uid_t's -1, which POSIX calls use for "no id". When nothing usable is left,
// these rows expect 0.
TEST(User, InvokingUserOfAnElevatedCopy) {
    using Env = std::map<std::string, std::string>;
    const struct {
        uid_t euid;
        uid_t ruid;
        Env env;
        uid_t expected;
    } cases[] = {
        {0, 0, {{"PKEXEC_UID", "1000"}}, 1000},
        {0, 0, {{"SUDO_UID", "1001"}}, 1001},
        {0, 0, {{"PKEXEC_UID", "1000"}, {"SUDO_UID", "1001"}}, 1000},
        {0, 0, {{"PKEXEC_UID", "x1"}, {"SUDO_UID", "1001"}}, 1001},  // a bad value is skipped
        {0, 0, {}, 0},
        {0, 0, {{"PKEXEC_UID", ""}}, 0},
        {0, 0, {{"PKEXEC_UID", "-1"}}, 0},
        {0, 0, {{"PKEXEC_UID", "4294967295"}}, 0},
        {0, 0, {{"PKEXEC_UID", "99999999999"}}, 0},
        {0, 0, {{"PKEXEC_UID", "1000 "}}, 0},
        {0, 500, {{"SUDO_UID", "1000"}}, 1000},
        // Not root: the variables are anyone's to set and count for nothing.
        {1000, 1000, {{"PKEXEC_UID", "0"}}, 1000},
        {1000, 1000, {{"SUDO_UID", "1234"}}, 1000},
    };
    for (const auto& c : cases) {
        const Env& env = c.env;
        // Missing and set-but-empty stay distinct: a missing name gives nullopt, while "" reaches
        // the parser as a value it has to reject.
        auto lookup = [&env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(Platform::InvokingUserId(c.euid, c.ruid, lookup), c.expected);
    }
}

// Rights come from the effective user, the acting user from the real one:
// a copy that dropped its rights is no administrator, and a set-user-id
// copy is one.
TEST(User, AdministratorFollowsTheEffectiveUserAndUserIdTheRealOne) {
    using Testing::ChildResult;
    using Testing::kNobodyUid;
    // Without root the ids cannot be switched, so this branch checks the process as it stands
    // before the table below is tried.
    if (geteuid() != 0) {
        EXPECT_FALSE(Platform::IsAdministrator());
        EXPECT_EQ(Platform::UserId(), getuid());
        EXPECT_EQ(Platform::UserIdText(), std::to_string(getuid()));
    }
    const struct {
        const char* name;
        uid_t real;
        uid_t effective;
        // A plain function pointer takes only lambdas without captures, so each check has to stand
        // on its own.
        bool (*check)();
    } cases[] = {
        {"root", 0, 0, [] { return Platform::IsAdministrator(); }},
        {"rights dropped", 0, kNobodyUid, [] { return !Platform::IsAdministrator(); }},
        {"set-user-id root", kNobodyUid, 0, [] { return Platform::IsAdministrator(); }},
        {"plain user", kNobodyUid, kNobodyUid,
         [] { return !Platform::IsAdministrator() && Platform::UserId() == kNobodyUid && Platform::UserIdText() == "65534"; }},
    };
    for (const auto& c : cases) {
        const ChildResult result = Testing::RunAsUser(c.real, c.effective, c.check);
        // GTEST_SKIP returns from the test at the first refused switch. The checks on the
        // unswitched process have already run by then.
        if (result == ChildResult::CannotSwitch) GTEST_SKIP() << "switching user ids needs root";
        EXPECT_EQ(result, ChildResult::Passed) << c.name;
    }
}

TEST(SystemInfo, OsReleaseValues) {
    // Mixes double-quoted, single-quoted, bare, escaped and empty values. PRETTY_NAME stands
    // before NAME, so a search for NAME that ignored line starts would return the wrong value.
    const std::string text =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12.4.1\"\n"
        "ID=debian\n"
        "BUILD_ID='rolling'\n"
        "QUOTED=\"a \\\"b\\\" \\$c\"\n"
        "EMPTY=\n";
    // VERSION is absent although VERSION_ID is there, so a key must match up to the equals sign.
    // An absent key and an empty value both read as "".
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"NAME", "Debian GNU/Linux"}, {"ID", "debian"}, {"BUILD_ID", "rolling"},
        {"QUOTED", "a \"b\" $c"},     {"EMPTY", ""},    {"VERSION", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Platform::OsReleaseValue(text, c.key), c.value) << c.key;

    // Name and build are filled in first to show that NAME and BUILD_ID replace them. VERSION_ID
    // "12.4.1" is kept whole and also split into 12, 4 and 1.
    Platform::SystemVersion v;
    v.productName = "Linux";
    v.build = "6.1.0";
    Platform::ApplyOsRelease(text, &v);
    EXPECT_EQ(v.productName, "Debian GNU/Linux");
    EXPECT_EQ(v.productVersion, "12.4.1");
    EXPECT_EQ(v.major, 12);
    EXPECT_EQ(v.minor, 4);
    EXPECT_EQ(v.patch, 1);
    EXPECT_EQ(v.build, "rolling");

    // Only NAME is given, so without VERSION_ID the major number stays 0.
    Platform::SystemVersion bare;
    bare.build = "6.1.0";
    Platform::ApplyOsRelease("NAME=Arch\n", &bare);
    EXPECT_EQ(bare.major, 0);
    EXPECT_EQ(bare.build, "6.1.0");  // the kernel release stays
}

TEST(SystemInfo, MachineFacts) {
    EXPECT_FALSE(Platform::MachineName().empty());
    EXPECT_GT(Platform::MemorySize(), 0u);
    const Platform::SystemVersion v = Platform::GetSystemVersion();
    EXPECT_FALSE(v.kernelName.empty());
    EXPECT_FALSE(v.kernelRelease.empty());
    EXPECT_FALSE(v.productName.empty());
}

}  // namespace

#include "platform/cpu_details.h"

namespace {

TEST(CpuDetails, FirstProcessorOfCpuinfo) {
    // The blank line ends the first processor, and the second one differs in vendor and flags so
    // that any mixing would show. The brand keeps its inner double space but loses the trailing
    // ones, and 2793.000 MHz becomes 2793 * 1000000 Hz.
    const std::string text =
        "processor\t: 0\n"
        "vendor_id\t: GenuineIntel\n"
        "model name\t: Intel(R) Core(TM) i7 CPU  @ 2.80GHz  \n"
        "cpu MHz\t\t: 2793.000\n"
        "flags\t\t: fpu mmx sse sse2 pni sse4_1\n"
        "\n"
        "processor\t: 1\n"
        "vendor_id\t: Other\n"
        "flags\t\t: avx512f\n";
    const Platform::CpuDetails d = Platform::ParseCpuInfo(text);
    EXPECT_EQ(d.vendor, "GenuineIntel");
    EXPECT_EQ(d.brand, "Intel(R) Core(TM) i7 CPU  @ 2.80GHz");
    EXPECT_EQ(d.frequencyHz, 2793000000u);
    EXPECT_TRUE(Platform::HasCpuFlag(d, "sse4_1"));
    EXPECT_TRUE(Platform::HasCpuFlag(d, "mmx"));
    // Flags compare as whole words: "sse4" is only the beginning of "sse4_1".
    EXPECT_FALSE(Platform::HasCpuFlag(d, "sse4"));
    EXPECT_FALSE(Platform::HasCpuFlag(d, "avx512f"));  // another processor's

    const Platform::CpuDetails empty = Platform::ParseCpuInfo("");
    EXPECT_TRUE(empty.vendor.empty());
    EXPECT_EQ(empty.frequencyHz, 0u);
    EXPECT_GE(Platform::CpuPackageCount(), 1);
}

}  // namespace
