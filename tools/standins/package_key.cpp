/*
 * Keeps one fixed RSA key pair as hexadecimal literals and hands it out as parsed bytes or as
 * colon-joined text. Both forms come from the same literals, so they describe the same pair. The
 * modulus and the private exponent belong together and can only be replaced together.
 */
#include "tools/standins/package_key.h"

namespace Standins {
namespace {

// Hexadecimal, most significant digit first (made once with `openssl genrsa`).
const char kModulus[] =
    "ea8fe9e7b5d23dd68d31972797cca89814919ae30bc9dd7e8d06fcf5c53ec358"
    "668bbc169d538c95aaefbf846258ea8df4be55fb60e1f02e81f55e5b1fbafe66"
    "02b40e38cc4fe54025e2ff79edcc4898510c0eb9e4ae37b68b54720eabc31a85"
    "6ffcb79606bc1a33291056488047121a038e53651f3ce7c93093aba02f2d3bb1"
    "070433cd38c179e1dd163a6c6fb88054e157a363cccd2a5acffdbc805bedb7ca"
    "d0dc02c06f56a13792347677f57e8e4f50e81dd82fdcc2839c291e964013228f"
    "cd2ddc7e2a525d0a7f1b4bd01b83872ed08d1d05b11437b2cd47c054a2065bfb"
    "27e66807aa90def7429c87bcb629aef6bb562ede987d3a012df2456466b3bda3";
const char kPublicExponent[] = "10001";
const char kPrivateExponent[] =
    "11ccf11dcdfd12074db8c535527e4c0f1a84804219bb6c8d358ba1b7cf0bb7cc"
    "661fd59acbbeb2ed0ac75dfbe070ca0012e23ce9324d832a2c5fa014ff3ff41d"
    "6eb8165a361b1c1535aad7e37b69e4da7650196fff0c3f9b2150bbc52440ceaa"
    "f0b8378071ab65bb9b32abb19dd686e7a57c7014bcfda4c36e65ce80fe038b43"
    "7b42bb1cf49070196b92180d536c16267fd88aeb13e977622463bbbeb41450dd"
    "5012ef247195e7966d43eed6515250e7f7277ca4fdb5d263cf91af8cbe8cb993"
    "c8a578e21ff95600087a1881835611c3d67b6ccddc238ae4df9dcf8cdd7b0800"
    "303dc8d2d4f6405bce28392d707bb5d77e09a8776bc5e9d97682575a722c1ea9";

// Takes two digits at a time from the end of the text, so the lowest byte comes out first and an
// odd digit count leaves one lone leading digit: "10001" gives 01, 00, 01. High zero bytes are
// then dropped, so a zero value becomes an empty vector.
std::vector<uint8_t> LittleEndian(const std::string& hex) {
    std::vector<uint8_t> out;
    for (std::size_t end = hex.size(); end > 0;) {
        const std::size_t start = end >= 2 ? end - 2 : 0;
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(start, end - start), nullptr, 16)));
        end = start;
    }
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

}  // namespace

const PackageSigningKey& StandinPackageSigningKey() {
    // Parsed once, on the first call; later calls share this object, so the reference stays valid
    // until the program exits.
    static const PackageSigningKey key{LittleEndian(kModulus), LittleEndian(kPublicExponent),
                                       LittleEndian(kPrivateExponent)};
    return key;
}

std::string StandinPackageVerificationKey() { return std::string(kModulus) + ":" + kPublicExponent; }

std::string StandinPackageSigningKeyText() { return std::string(kModulus) + ":" + kPrivateExponent; }

}  // namespace Standins
