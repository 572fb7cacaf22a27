// Fuzz target for json::Reader: any bytes either parse or throw a
// json::Exception. What parses must write as text that reads back to the
// same document and writes identically again.
#include "json/reader.h"
#include "json/writer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    json::Object document;
    try {
        json::Reader::Read(document, text);
    } catch (const json::Exception&) {
        return 0;
    }

    const json::Object copy = document;
    if (!(copy == document)) {
        std::abort();
    }

    std::string written;
    json::Writer::Write(document, written);
    json::Object reread;
    json::Reader::Read(reread, written);  // an exception here aborts the run
    std::string rewritten;
    json::Writer::Write(reread, rewritten);
    if (rewritten != written) {
        std::abort();
    }
    return 0;
}
