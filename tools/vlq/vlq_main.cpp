// vlq: pack, list, extract, verify and sign VLQ archives (see vlq_commands.h).
#include "tools/vlq/vlq_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Returns 2, apart from the 0 and 1 of the commands, so a calling script can tell a malformed
// command line from a command that ran and failed.
int Usage() {
    std::fprintf(stderr,
                 "usage: vlq pack ARCHIVE FOLDER [--version 1|3] [--codec NAME] [--sector BYTES] [--chunk BYTES]\n"
                 "                [--compress-tables]\n"
                 "       vlq list ARCHIVE\n"
                 "       vlq extract ARCHIVE FOLDER\n"
                 "       vlq verify ARCHIVE FOLDER\n"
                 "       vlq verify ARCHIVE [--key PUBLIC_KEY_FILE]\n"
                 "       vlq sign ARCHIVE PRIVATE_KEY_FILE\n"
                 "codecs: none zlib bzip2 lzma sparse sparse-zlib sparse-bzip2\n");
    return 2;
}

// Accepts a decimal number only when it fills the whole text: an empty text stops at end == text,
// and "3x" leaves a character at end. Overflow makes strtoul return ULONG_MAX, which the callers'
// limits reject. On failure *out keeps its value.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != 0 || v > max) {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return Usage();
    }
    const std::string command = argv[1];
    const std::string archive = argv[2];
    if (command == "list" && argc == 3) {
        return Vlq::List(archive);
    }
    if (command == "verify" && argc == 3) {
        return Vlq::Authenticate(archive, "");
    }
    if (command == "verify" && argc == 5 && std::strcmp(argv[3], "--key") == 0) {
        return Vlq::Authenticate(archive, argv[4]);
    }
    if (command == "sign" && argc == 4) {
        return Vlq::Sign(archive, argv[3]);
    }
    // The forms below read argv[3], so the three-argument forms had to be matched before this
    // point.
    if (argc < 4) {
        return Usage();
    }
    const std::string folder = argv[3];
    if (command == "extract" && argc == 4) {
        return Vlq::Extract(archive, folder);
    }
    if (command == "verify" && argc == 4) {
        return Vlq::Verify(archive, folder);
    }
    if (command != "pack") {
        return Usage();
    }
    static const std::map<std::string, uint16_t> kCodecs = {
        {"none", 0}, {"zlib", 0x02}, {"bzip2", 0x10}, {"lzma", 0x12},
        {"sparse", 0x20}, {"sparse-zlib", 0x22}, {"sparse-bzip2", 0x30}};
    Vlq::PackOptions options;
    // The flag without a value is tested first, so it may come last; the next branch then
    // guarantees argv[i + 1] for the branches after it. A repeated option overwrites the earlier
    // one.
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        unsigned long v = 0;
        if (option == "--compress-tables") {
            options.compressTables = true;
        } else if (i + 1 >= argc) {
            return Usage();
        } else if (option == "--version" && ParseNumber(argv[i + 1], 3, &v) && (v == 1 || v == 3)) {
            options.version = static_cast<uint16_t>(v);
            ++i;
        } else if (option == "--codec" && kCodecs.count(argv[i + 1]) != 0) {
            options.codec = kCodecs.at(argv[i + 1]);
            ++i;
        } else if (option == "--sector" && ParseNumber(argv[i + 1], 1u << 24, &v) && v >= 512 && (v & (v - 1)) == 0) {
            // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 5000
            // & 4999 is 4992 and is refused.
            options.sectorSize = static_cast<uint32_t>(v);
            ++i;
        } else if (option == "--chunk" && ParseNumber(argv[i + 1], 1u << 24, &v)) {
            options.chunkSize = static_cast<int32_t>(v);
            ++i;
        } else {
            // A known option with a refused value also lands here, since each branch tests name
            // and value together.
            return Usage();
        }
    }
    return Vlq::Pack(archive, folder, options);
}
