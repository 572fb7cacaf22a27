// Fuzz target for the text-manifest reader: any bytes either parse or fail
// cleanly. What parses must write a cache text that parses again and
// writes identically.
//
// Inputs that name "manifest" anywhere (an include) are skipped: an include
// reads another file or downloads, which is the unit tests' business, not a
// fuzzer's. Host lookups of server locations fail at once (below), so
// resolving references never waits on the network.
#include "streaming/manifest/manifest_info.h"

#include <netdb.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** result) {
    *result = nullptr;
    return EAI_NONAME;
}

namespace {

bool NamesAnInclude(const std::string& text) {
    for (size_t at = 0; at + 8 <= text.size(); ++at)
        if (strncasecmp(text.c_str() + at, "manifest", 8) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (NamesAnInclude(text)) return 0;

    Valdrex::Streaming::ManifestInfo info;
    info.SetBaseDirectory("/fuzz/base");
    if (!info.ReadDirectFileFromBuffer(text.data(), text.size())) return 0;
    info.ResolveReferences();
    (void)info.ChooseServer({});
    (void)info.GetStatusText(0);
    (void)info.ListSubdirectories("/fuzz/base");

    const std::string written = info.WrittenText();
    Valdrex::Streaming::ManifestInfo again;
    again.SetBaseDirectory("/fuzz/base");
    if (!again.ReadDirectFileFromBuffer(written.data(), written.size())) std::abort();
    if (again.WrittenText() != written) std::abort();
    return 0;
}
