// Fuzz target for the patch-service reply parser and the value split: any
// bytes either parse or are refused, never crash; what parses answers only
// questions that were asked, each with text of one line, and every answer
// splits into values that hold no ";".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrapper/patch/patch_values.h"
#include "bootstrapper/patch/patch_reply_parser.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "patch_reply_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Bootstrapper::FourCC;
    using Bootstrapper::VersionRecord;
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::vector<VersionRecord> questions = {
        VersionRecord(FourCC("Agnt"), FourCC("cdn"), "", "1"),
        VersionRecord(FourCC("Agnt"), FourCC("Mac"), "", "1"),
        VersionRecord(FourCC("VCVR"), FourCC("Mac"), "", "1"),
    };
    Bootstrapper::PatchAnswers answers;
    if (!Bootstrapper::ParsePatchReply(body, questions, &answers)) {
        if (!answers.empty()) Fail("refused with answers", body);
        return 0;
    }
    if (answers.size() > questions.size()) Fail("more answers than questions", body);
    for (const auto& [record, text] : answers) {
        bool asked = false;
        for (const VersionRecord& q : questions) asked = asked || (!(q < record) && !(record < q));
        if (!asked) Fail("answered a question nobody asked", body);
        if (text.find_first_of("\r\n") != std::string::npos) Fail("answer spans lines", body);
        for (const std::string& value : Bootstrapper::SplitPatchValues(text)) {
            if (value.find(';') != std::string::npos) Fail("value holds a separator", text);
        }
    }
    return 0;
}
