// The commands of the vlq developer tool, on the archive library alone:
//
//   pack     a folder into a new archive, every regular file under it by its
//            relative name ("\" separated); links are not followed
//   list     every file of an archive with its size
//   extract  every file onto disk below a folder, through the file API as
//            the bootstrapper extracts (VFileCreateFile flags 3)
//   verify   an archive against a folder: the same names, the same bytes;
//            without a folder, the archive's signature against the
//            "PackageVerificationKey" setting or a given public key file
//   sign     an archive with a private key file: the signature block is
//            written behind the archive's end
//
// Key files hold "<modulus hex>:<exponent hex>", most significant digit
// first (the private exponent for signing, the public one for verifying).
//
// Each answers a process exit code (0 done, 1 failed) and prints what went
// wrong to standard error.
#pragma once

#include <cstdint>
#include <string>

namespace Vlq {

struct PackOptions {
    uint16_t version = 3;        // 1 or 3 (3 writes HET and BET)
    uint16_t codec = 0x02;       // a System_VComp codec mask; 0 stores whole
    uint32_t sectorSize = 0x4000;
    int32_t chunkSize = 0;       // MD5 chunk size (version 3)
    bool compressTables = false;
};

int Pack(const std::string& archive, const std::string& folder, const PackOptions& options);
int List(const std::string& archive);
int Extract(const std::string& archive, const std::string& folder);
int Verify(const std::string& archive, const std::string& folder);
int Sign(const std::string& archive, const std::string& privateKeyFile);
// An empty key file name: the "PackageVerificationKey" setting.
int Authenticate(const std::string& archive, const std::string& publicKeyFile);

}  // namespace Vlq
