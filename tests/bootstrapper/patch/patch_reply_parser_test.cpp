// The patch-service reply parser, the split into values and the
// component-list reader.
#include <gtest/gtest.h>

#include "bootstrapper/patch/component_list_reader.h"
#include "bootstrapper/patch/patch_record_store.h"
#include "bootstrapper/patch/patch_values.h"
#include "bootstrapper/patch/patch_reply_parser.h"

namespace {

using Bootstrapper::FourCC;
using Bootstrapper::PatchAnswers;
using Bootstrapper::VersionRecord;

// Feeds literal XML to ParsePatchReply, SplitPatchValues and ReadComponentList and compares what
// they store. The reply tests share one fixed list of three questions: a reply record lands in the
// PatchAnswers map when its program and component match one of them, and AnswerFor looks it up
// again by the same pair. The splitter and the list reader are called on their own, so a failure
// points at one step.
std::vector<VersionRecord> Questions() {
    return {VersionRecord(FourCC("Agnt"), FourCC("cdn"), "", "1"),
            VersionRecord(FourCC("Agnt"), FourCC("Mac"), "", "1"),
            VersionRecord(FourCC("VCVR"), FourCC("Mac"), "", "1")};
}

std::string AnswerFor(const PatchAnswers& answers, const char* program, const char* component) {
    const auto it = answers.find(VersionRecord(FourCC(program), FourCC(component), "", ""));
    return it == answers.end() ? "<none>" : it->second;
}

TEST(PatchReplyParser, Replies) {
    struct Case {
        const char* name;
        const char* body;
        const char* agentMac;  // "<none>" when unanswered
        const char* productMac;
    } cases[] = {
        {"plain", R"(<r><record program="Agnt" component="Mac">a;b</record><record program="VCVR" component="Mac">u;1;2;3</record></r>)",
         "a;b", "u;1;2;3"},
        // expat splits at entities: the text before "&amp;" must survive.
        {"entity split", R"(<r><record program="Agnt" component="Mac">http://h/x?a=1&amp;b=2&#59;next</record></r>)",
         "http://h/x?a=1&b=2;next", "<none>"},
        {"component before program answers nothing",
         R"(<r><record component="Mac" program="Agnt">a</record></r>)", "<none>", "<none>"},
        {"first of two records wins",
         R"(<r><record program="Agnt" component="Mac">first</record><record program="Agnt" component="Mac">second</record></r>)",
         "first", "<none>"},
        {"indented text is the first non-blank line",
         "<r><record program=\"Agnt\" component=\"Mac\">\n   value;2\n  </record></r>", "   value;2", "<none>"},
        {"unknown question ignored", R"(<r><record program="Xxxx" component="Mac">a</record></r>)", "<none>",
         "<none>"},
        {"empty record answers with an empty text", R"(<r><record program="Agnt" component="Mac"/></r>)", "",
         "<none>"},
        {"other root and elements", R"(<patch><x program="Agnt" component="Mac">no</x><record program="VCVR" component="Mac">yes</record></patch>)",
         "<none>", "yes"},
    };
    for (const Case& c : cases) {
        PatchAnswers answers;
        // A reply that answers none of the questions is still a success: the one for the unknown
        // program Xxxx must return true as well.
        ASSERT_TRUE(Bootstrapper::ParsePatchReply(c.body, Questions(), &answers)) << c.name;
        EXPECT_EQ(AnswerFor(answers, "Agnt", "Mac"), c.agentMac) << c.name;
        EXPECT_EQ(AnswerFor(answers, "VCVR", "Mac"), c.productMac) << c.name;
    }
}

TEST(PatchReplyParser, MalformedGivesNoAnswers) {
    for (const char* body : {"<r><record program=\"Agnt\" component=\"Mac\">a", "not xml", "<r></x>",
                             "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r><record program=\"Agnt\" component=\"Mac\">&e;</record></r>"}) {
        PatchAnswers answers;
        // Without this entry the map would be empty after a failure whether or not the parser had
        // cleared it.
        answers[VersionRecord()] = "stale";
        const bool ok = Bootstrapper::ParsePatchReply(body, Questions(), &answers);
        // An external entity is never fetched: either refused or empty.
        if (ok) {
            EXPECT_EQ(AnswerFor(answers, "Agnt", "Mac").find("root"), std::string::npos) << body;
        } else {
            EXPECT_TRUE(answers.empty()) << body;
        }
    }
    PatchAnswers answers;
    // The length 8 counts three characters for <r>, the NUL and four for </r>. Without it the
    // string would end at the NUL and the case would merely test an unclosed root.
    EXPECT_FALSE(Bootstrapper::ParsePatchReply(std::string("<r>\0</r>", 8), Questions(), &answers));
}

TEST(SplitPatchValues, BlanksAndSemicolons) {
    struct Case {
        const char* text;
        std::vector<std::string> values;
    } cases[] = {
        {"a;b;c", {"a", "b", "c"}},
        {"   a ;  b ", {"a ", "b "}},  // leading and after-";" blanks go; others stay
        {"", {""}},
        {"one", {"one"}},
        {"a;;b;", {"a", "", "b", ""}},
        {"    ", {""}},
    };
    // A semicolon separates rather than ends a value: "a;;b;" has three of them and yields four
    // values, the second and the last empty. An empty text likewise yields one empty value, not an
    // empty list.
    for (const Case& c : cases) {
        const auto values = Bootstrapper::SplitPatchValues(c.text);
        EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), c.values) << c.text;
    }
}

TEST(ComponentListReader, RecordsPerComponent) {
    std::vector<VersionRecord> records;
    ASSERT_TRUE(Bootstrapper::ReadComponentList(
        &records, "extra",
        "<list><component><product>IRV</product><name>Mac</name><version>1.2&amp;3</version></component>"
        "<component><product>Agnt</product><name>cdn</name><version>7</version></component></list>"));
    ASSERT_EQ(records.size(), 2u);
    // The program is not always the product's own text: IRV in the list is read as IR, while Agnt
    // stays Agnt.
    EXPECT_EQ(records[0].program.Text(), "IR");
    EXPECT_EQ(records[0].component.Text(), "Mac");
    EXPECT_EQ(records[0].version, "1.2&3");
    EXPECT_EQ(records[0].extra, "extra");
    EXPECT_EQ(records[1].program.Text(), "Agnt");
    EXPECT_EQ(records[1].version, "7");
    EXPECT_FALSE(Bootstrapper::ReadComponentList(&records, "", "<list><component>"));
}

}  // namespace
