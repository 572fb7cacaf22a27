/*
 * Checks how the folder above the program's directory is derived: a table drives the plain string
 * function, then a fake bundle path feeds the process-wide getter. That getter is expected to keep
 * its first answer, so the second test needs to be its first caller in the process.
 */
#include "agent/common/program_parent_directory.h"

#include "core/file/program_paths.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const char* g_bundle = nullptr;
bool FakeBundlePath(char* buffer, std::size_t capacity) {
    // An equal length is refused too, as strcpy also writes the terminating NUL: "/opt" needs a
    // capacity of 5.
    if (g_bundle == nullptr || std::strlen(g_bundle) >= capacity) return false;
    std::strcpy(buffer, g_bundle);
    return true;
}

TEST(ProgramParentDirectory, CutsOneLevelAboveTheProgramDirectory) {
    struct Case {
        const char* name;
        const char* programDirectory;
        const char* parent;
    } cases[] = {
        {"trailing separator", "/opt/games/", "/opt"},
        {"no trailing separator", "/opt/games", "/opt"},
        {"only one trailing separator removed", "/opt/games//", "/opt/games"},
        {"backslashes cut and normalised", "C:\\Games\\Cardhaven\\", "C:/Games"},
        {"mixed separators", "/srv\\install/", "/srv"},
        {"parent is the root", "/opt/", "/"},
        {"the root has no parent", "/", ""},
        {"relative without a parent", "games/", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Agent::ParentOfProgramDirectory(c.programDirectory), c.parent) << c.name;
}

TEST(ProgramParentDirectory, IsTakenFromTheBundleFolderOnceForTheProcess) {
    Valdrex::App::SetBundlePathProvider(FakeBundlePath);
    g_bundle = "/home/player/Games/Cardhaven/Cardhaven Setup.app";
    // The bundle's folder is /home/player/Games/Cardhaven; the answer is one level above it.
    EXPECT_EQ(Agent::GetProgramParentDirectory(), "/home/player/Games");
    // A later move of the bundle does not change the answer.
    g_bundle = "/elsewhere/Cardhaven Setup.app";
    EXPECT_EQ(Agent::GetProgramParentDirectory(), "/home/player/Games");
    // Later tests in this process must not get the fake path.
    Valdrex::App::SetBundlePathProvider(nullptr);
    g_bundle = nullptr;
}

}  // namespace
