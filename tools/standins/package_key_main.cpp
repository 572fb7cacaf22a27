// standin_package_key private|public: prints that half of the stand-in
// package signing key pair in the key-file form of tools/vlq.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/standins/package_key.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "private") == 0) {
        std::printf("%s\n", Standins::StandinPackageSigningKeyText().c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "public") == 0) {
        std::printf("%s\n", Standins::StandinPackageVerificationKey().c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: standin_package_key private|public\n");
    return 2;
}
