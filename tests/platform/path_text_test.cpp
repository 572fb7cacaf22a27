/*
 * Pins down the joining and splitting of paths as pure text, using tables of inputs and exact
 * results. Nothing here has to exist on disk.
 */
#include "platform/path_text.h"

#include <gtest/gtest.h>

namespace {

TEST(PathText, JoinPutsOneSeparatorBetween) {
    // A separator on either side is not doubled. An empty folder adds none, but an empty name
    // still leaves one at the end: "/opt" and "" give "/opt/".
    struct Case {
        const char* folder;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/opt/games", "Agent.app", "/opt/games/Agent.app"},
        {"/opt/games/", "Agent.app", "/opt/games/Agent.app"},
        {"/opt/games", "/Agent.app", "/opt/games/Agent.app"},
        {"/", "tmp", "/tmp"},
        {"", "Agent.app", "Agent.app"},
        {"/opt", "Halcyra/Agent", "/opt/Halcyra/Agent"},
        {"/opt", "", "/opt/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::JoinPath(c.folder, c.name), c.joined) << c.folder << " + " << c.name;
}

TEST(PathText, TheParentIsTheFolderPartWithoutItsSeparators) {
    // The root keeps its separator, so "//opt" gives "/". A backslash splits only when listed
    // among the separators.
    struct Case {
        const char* path;
        const char* separators;
        const char* parent;
    } cases[] = {
        {"/opt/games/Agent.app", "/", "/opt/games"},
        {"/opt//games", "/", "/opt"},
        {"/opt", "/", "/"},
        {"//opt", "/", "/"},
        {"/", "/", "/"},
        {"games", "/", ""},
        {"", "/", ""},
        {"C:\\Games\\Setup", "/", ""},
        {"C:\\Games\\Setup", "/\\", "C:\\Games"},
        {"/srv\\install/x", "/\\", "/srv\\install"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::ParentFolder(c.path, c.separators), c.parent) << c.path;
}

}  // namespace
