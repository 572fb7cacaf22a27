/*
 * Runs Platform::FolderChooser against a shell script instead of a real dialog. The FolderChooser
 * setting names the script and its first arguments; Start launches it, Poll waits a little for it
 * to end, and Chosen gives the folder once it has. The tests steer the script through small files
 * in the temporary folder, which must be written before Start.
 */
#include "platform/folder_chooser.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/settings.h"
#include "tests/support/temp_dir.h"

namespace {

// A stand-in chooser: records its arguments one per line in brackets, then
// answers with the text of the "answer" file and the exit code in "code".
class StandInChooser : public ::testing::Test {
protected:
    void SetUp() override {
        args_ = dir_.path() + "/args";
        const std::string answer = dir_.path() + "/answer", code = dir_.path() + "/code";
        // exec puts sleep in the place of the shell, so ending the chooser's process ends the
        // sleep as well. The code file is looked at before the hang file.
        script_ = dir_.Write("chooser",
                             "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"" + args_ +
                                 "\"; done\n[ -f \"" + answer + "\" ] && cat \"" + answer + "\"\n" +
                                 "[ -f \"" + code + "\" ] && exit $(cat \"" + code + "\")\n" +
                                 "[ -f \"" + dir_.path() + "/hang\" ] && exec sleep 60\nexit 0\n");
        chmod(script_.c_str(), 0700);
        Use(script_ + " --file-selection --directory");
    }
    void TearDown() override { Platform::SetSettingOverride({}); }

    void Use(const std::string& setting) {
        // Captures the setting by value, because the function outlives this call.
        Platform::SetSettingOverride([setting](const std::string& name) -> std::optional<std::string> {
            if (name == "FolderChooser") return setting;
            return std::nullopt;
        });
    }

    // Polls the way the UI does, a tick at a time; false when it takes too long.
    bool Finish(Platform::FolderChooser& chooser) {
        for (int i = 0; i < 300; ++i) {
            if (chooser.Poll(100)) return true;
        }
        return false;
    }

    Testing::TempDir dir_;
    std::string args_;
    std::string script_;
};

TEST_F(StandInChooser, ArgumentsArriveUnchangedAndTheAnswerIsRead) {
    // The first line alone is the answer, and $(id) must come back as plain text, not run by a
    // shell.
    dir_.Write("answer", "/mnt/my games/$(id)\nsecond line\n");
    std::string error;
    auto chooser = Platform::FolderChooser::Start("Choose; a \"folder\"", "/home/p x", &error);
    ASSERT_TRUE(chooser) << error;
    ASSERT_TRUE(Finish(*chooser));
    std::string folder;
    ASSERT_TRUE(chooser->Chosen(&folder));
    EXPECT_EQ(folder, "/mnt/my games/$(id)");
    // The brackets show where each argument begins and ends, so a title split at its spaces would
    // be seen. The start folder gains a closing slash.
    EXPECT_EQ(Testing::TempDir::Read(args_),
              "[--file-selection]\n[--directory]\n[--title=Choose; a \"folder\"]\n[--filename=/home/p x/]\n");
}

TEST_F(StandInChooser, CancelledOrUnusableAnswersChooseNothing) {
    struct Case {
        const char* answer;
        const char* code;
    };
    // One reason each: a good path with a failing exit code, a relative path, no answer, and a
    // control character in the path.
    const Case cases[] = {{"/mnt/games\n", "1"}, {"relative/path\n", "0"}, {"", "0"}, {"/a\tb\n", "0"}};
    for (const Case& c : cases) {
        dir_.Write("answer", c.answer);
        dir_.Write("code", c.code);
        std::string error;
        auto chooser = Platform::FolderChooser::Start("t", "", &error);
        ASSERT_TRUE(chooser) << error;
        ASSERT_TRUE(Finish(*chooser)) << c.answer;
        std::string folder = "unchanged";
        EXPECT_FALSE(chooser->Chosen(&folder)) << c.answer;
        EXPECT_EQ(folder, "unchanged");
    }
}

TEST_F(StandInChooser, PollingReturnsWhileTheChooserIsOpenAndCancelEndsIt) {
    dir_.Write("hang", "");
    std::string error;
    auto chooser = Platform::FolderChooser::Start("t", "/", &error);
    ASSERT_TRUE(chooser) << error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(chooser->Poll(50));
    // The script sleeps for 60 seconds, so a Poll that waited for its end would miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    chooser->Cancel();
    std::string folder;
    EXPECT_FALSE(chooser->Chosen(&folder));
}

TEST_F(StandInChooser, MissingProgramOrSettingIsAnError) {
    // All three must fail in Start itself, not in a later Poll.
    for (const char* setting : {"", "   ", "/nonexistent/chooser --directory"}) {
        Use(setting);
        std::string error;
        EXPECT_FALSE(Platform::FolderChooser::Start("t", "/", &error)) << setting;
        EXPECT_NE(error.find("Choose folder - "), std::string::npos) << setting;
        // The log line tells the user which setting to change.
        EXPECT_NE(error.find("FolderChooser setting"), std::string::npos) << error;
    }
}

}  // namespace
