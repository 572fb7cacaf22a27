/*
 * Checks how a form is filled from JSON, by a direct read and by a read through a named member.
 * One form object is reused for the whole test, so the values left by one read are the starting
 * point of the next.
 */
#include "agent/payload/install_form.h"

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

TEST(InstallFormTest, ReadsMembersInOrderAndStopsAtAFault) {
    InstallForm form;
    // Both flags start as true to show what the failed read touches: the absent eula is reset,
    // while finalized comes after the faulty language and is not reached.
    form.finalized = true;
    form.eulaInfo.accepted = true;
    // "language" lacks "list": read up to and including "game_dir".
    EXPECT_FALSE(ReadInstallForm(Parse(R"({"tome_path": {"tome_dir": "/t"},
        "game_dir": {"required_space": 77, "default": "/Games"}, "language": {"default": ["enUS"]},
        "finalized": false})"),
                                 form));
    EXPECT_EQ(form.eulaInfo.url, "");  // absent: reset to its defaults
    EXPECT_FALSE(form.eulaInfo.accepted);
    EXPECT_EQ(form.tomeInfo.tomeDir, "/t");
    EXPECT_EQ(form.gameDirInfo.requiredSpace, 77);
    EXPECT_EQ(form.gameDirInfo.defaultDir, "/Games");
    EXPECT_TRUE(form.finalized);  // kept

    EXPECT_FALSE(ReadInstallForm(Parse(R"({"game_dir": {"default": "/x"}})"), form));  // no required_space
    EXPECT_FALSE(ReadInstallForm(Parse(R"({"eula": "yes"})"), form));                 // not an object
    ASSERT_TRUE(ReadInstallFormMember(Parse(R"({"form": {"language": {"list": ["enUS", "deDE"]},
        "eula": {"url": "https://e", "error": 3}, "finalized": true}})"),
                                      "form", form));
    EXPECT_EQ(form.languageInfo.list, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_TRUE(form.finalized);
    // The 3 inside eula is enough to make the whole form report an error.
    EXPECT_TRUE(form.HasError());
    EXPECT_FALSE(ReadInstallFormMember(Parse(R"({"form": []})"), "form", form));
}

}  // namespace
}  // namespace Agent
