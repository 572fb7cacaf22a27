/*
 * Checks which links may be opened and how a link reaches the opener program. The first test calls
 * the URL filter alone. The others run with the UrlOpener setting pointed at a shell script, which
 * records its arguments in a file the tests read back. That setting override is shared state: it
 * must be set before a link is opened and cleared after each test.
 */
#include "platform/url_opener.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/process_spawn.h"
#include "platform/settings.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(UrlOpener, OnlyHttpAndHttpsLinks) {
    const struct {
        const char* url;
        bool ok;
    } cases[] = {
        {"http://example.com/", true},
        {"https://example.com/a b?c=\"d\";e", true},
        {"HTTPS://Example.com", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"mailto:a@example.com", false},
        {"--help", false},
        {"http:example.com", false},
        {"http://", false},
        {"https:///etc/passwd", false},
        {" http://example.com", false},
        {"http://example.com/\nsecond line", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Platform::IsOpenableUrl(c.url), c.ok) << c.url;
    EXPECT_FALSE(Platform::IsOpenableUrl(std::string("http://a\0b", 10)));
}

class StandInOpener : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = dir_.path() + "/args";
        // The script writes the argument count, then each argument in brackets, to a .tmp file.
        // The closing mv makes out_ appear only once it is complete.
        script_ = dir_.Write("opener", "#!/bin/sh\nprintf '%s\\n' \"$#\" > \"" + out_ +
                                           ".tmp\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"" + out_ +
                                           ".tmp\"; done\nmv \"" + out_ + ".tmp\" \"" + out_ + "\"\n");
        chmod(script_.c_str(), 0700);
        // The lambda captures this local copy by value, so it holds no pointer to the fixture.
        const std::string script = script_;
        Platform::SetSettingOverride([script](const std::string& name) -> std::optional<std::string> {
            if (name == "UrlOpener") return script;
            return std::nullopt;
        });
    }
    void TearDown() override { Platform::SetSettingOverride({}); }

    Testing::TempDir dir_;
    std::string out_;
    std::string script_;
};

TEST_F(StandInOpener, LinkArrivesAsOneUnchangedArgument) {
    // A shell would split this at the spaces and semicolons and expand $(id) and the backticks;
    // the exact match below shows that none of this happened.
    const std::string url = "https://example.com/a b?q=\"x\";rm -rf ~;echo 'y'&z=$(id)`id`";
    std::shared_ptr<Platform::ChildProcess> child;
    std::string error;
    ASSERT_TRUE(Platform::StartUrlOpener(url, &child, &error)) << error;
    ASSERT_TRUE(child->WaitForExit(10000));
    EXPECT_EQ(child->ExitStatus(), 0);
    EXPECT_EQ(Testing::TempDir::Read(out_), "1\n[" + url + "]\n");
}

TEST_F(StandInOpener, RefusedLinksStartNothing) {
    for (const char* url : {"file:///etc/passwd", "x-scheme:;touch /tmp/y", "-e"}) {
        std::shared_ptr<Platform::ChildProcess> child;
        std::string error;
        EXPECT_FALSE(Platform::StartUrlOpener(url, &child, &error)) << url;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(child, nullptr);
        EXPECT_FALSE(Platform::OpenUrl(url, &error)) << url;
    }
    struct stat st {};
    // Only the script's last step creates out_, so a failing stat means no opener had finished.
    EXPECT_NE(stat(out_.c_str(), &st), 0);
}

TEST_F(StandInOpener, MissingOpenerIsAnError) {
    const std::string missing = dir_.path() + "/no-such-opener";
    // Replaces the override from SetUp; TearDown clears this one too.
    Platform::SetSettingOverride([missing](const std::string& name) -> std::optional<std::string> {
        if (name == "UrlOpener") return missing;
        return std::nullopt;
    });
    std::string error;
    EXPECT_FALSE(Platform::OpenUrl("https://example.com/", &error));
    EXPECT_NE(error.find("no-such-opener"), std::string::npos);
    // The log line tells the user which setting to change.
    EXPECT_NE(error.find("the UrlOpener setting"), std::string::npos) << error;
}

}  // namespace
