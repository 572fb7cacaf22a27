// Fuzz target for the text-manifest reader: any bytes either parse or fail
// cleanly. What parses must write a cache text that parses again and
// writes identically.
//
// Includes are fuzzed too: the input is the top manifest and the texts it
// includes, separated by lines of "%%"; every "manifest" or
// "manifest_partial" value is served from memory (the reader's include
// source), the value's own text picking which of the pieces it gets, so a
// manifest may include itself, nest or name a piece that is not there.
// Host lookups of server locations fail at once (below), so resolving
// references never waits on the network.
#include "streaming/manifest/manifest_info.h"

#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** result) {
    *result = nullptr;
    return EAI_NONAME;
}

namespace {

std::vector<std::string> SplitPieces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t cut = text.find("\n%%\n", start);
        if (cut == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, cut - start));
        start = cut + 4;
    }
}

// The piece an include names: by the value's bytes, so that the same name
// always gets the same text; 0 (the top) may come back, as a circle does.
size_t PieceFor(const std::string& value, size_t count) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : value) hash = (hash ^ c) * 16777619u;
    return hash % (count + 1);  // count: not there
}

void Serve(Valdrex::Streaming::ManifestInfo* info, const std::vector<std::string>* pieces) {
    info->SetIncludeSource([pieces](const std::string& value, std::string* text) {
        const size_t at = PieceFor(value, pieces->size());
        if (at >= pieces->size()) return false;
        *text = (*pieces)[at];
        return true;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> pieces = SplitPieces(text);

    Valdrex::Streaming::ManifestInfo info;
    info.SetBaseDirectory("/fuzz/base");
    Serve(&info, &pieces);
    if (!info.ReadDirectFileFromBuffer(pieces[0].data(), pieces[0].size())) return 0;
    info.ResolveReferences();
    (void)info.ChooseServer({});
    (void)info.GetStatusText(0);
    (void)info.ListSubdirectories("/fuzz/base");

    // The cache text holds everything that was included: it reads back
    // without includes of its own.
    const std::string written = info.WrittenText();
    Valdrex::Streaming::ManifestInfo again;
    again.SetBaseDirectory("/fuzz/base");
    again.SetIncludeSource([](const std::string&, std::string*) { return false; });
    if (!again.ReadDirectFileFromBuffer(written.data(), written.size())) std::abort();
    if (again.WrittenText() != written) std::abort();
    return 0;
}
