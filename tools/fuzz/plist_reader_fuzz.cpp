// Fuzz target for the property-list reader: any bytes either parse or are
// refused with a reason. What parses must write (or be refused by the
// writer for a text XML cannot carry), and the written text must read back
// to a tree that writes the very same text again.
#include "platform/plist.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "plist_reader_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Platform::PlistValue value;
    std::string error;
    if (!Platform::ParsePlist(text, &value, &error)) {
        if (error.empty()) Fail("refused without a reason", text);
        return 0;
    }

    std::string written;
    if (!Platform::WritePlist(value, &written, &error)) return 0;  // e.g. a control character read from &#1;

    Platform::PlistValue reread;
    if (!Platform::ParsePlist(written, &reread, &error)) Fail(("written text does not read back: " + error).c_str(), written);
    std::string rewritten;
    if (!Platform::WritePlist(reread, &rewritten, &error)) Fail(("reread tree does not write: " + error).c_str(), written);
    if (rewritten != written) Fail("second text differs", written + "\n----\n" + rewritten);
    return 0;
}
