/*
 * Tests signing and authenticating an archive that starts partway into its file, along with the
 * key text, the digest and the signature block beneath them. The fixture writes a file of random
 * bytes, and Sign appends a tag and an RSA signature behind the archive part. Authenticate then
 * reopens the file and asks for a verdict, so bytes changed with WriteFile in between are what the
 * next call reads. Tests that look at the last error set it to 0 first, because a verdict alone
 * doesn't show whether an error was raised.
 */
#include "archive/sign/archive_authenticate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "archive/io/io_stack.h"
#include "archive/sign/archive_signer.h"
#include "archive/sign/holdback_digest.h"
#include "archive/sign/signature_block.h"
#include "archive/sign/signing_key.h"
#include "archive/sign/verification_key.h"
#include "core/file/file_types.h"
#include "core/hash/sha1.h"
#include "platform/settings.h"
#include "tests/archive/rsa/openssl_key.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/package_key.h"

namespace {

using namespace Valdrex;
using namespace Valdrex::Vellio;
using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(std::size_t n, uint32_t seed) {
    // The same seed gives the same bytes on any platform, as the standard fixes this generator's
    // output.
    std::mt19937 rng(seed);
    Bytes out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// A plain file opened through the library's plain-file stack.
HVFILE OpenPlain(const std::string& path) {
    ArchiveFile* file = CreateArchiveFile(path.c_str(), nullptr, nullptr, 0);
    // The stack is set before the open request is sent, since the request names the file but not
    // the stack that is to serve it.
    file->stack = GetIOStack(IO_STACK_PLAIN);
    IORequest request;
    request.code = IO_OPEN;
    request.name = path.c_str();
    // Write access is needed because Sign adds its block through this handle. The file must exist
    // already; SetUp creates it.
    request.openFlags = File::OPEN_READ | File::OPEN_WRITE | File::OPEN_EXISTING;
    if (!InvokeIO(file, &request)) {
        // Until the open succeeds no handle owns the file object, so it has to be destroyed here.
        // After that it belongs to the handle, which Sign releases with FreeFileHandle and Open
        // passes to the archive.
        DestroyUnopenedArchiveFile(file);
        return nullptr;
    }
    return MakeFileHandle(file);
}

// An archive of `size` bytes standing `headerOffset` bytes into its file,
// held by an archive object over the plain file, as an opening leaves it.
class SignedArchive : public ::testing::Test {
protected:
    static constexpr uint64_t kHeaderOffset = 1024;
    // Two pieces are 131072 bytes, so a third, partial piece of 18928 bytes remains.
    static constexpr std::size_t kArchiveBytes = 150000;  // more than two 64 KiB pieces

    void SetUp() override {
        path_ = dir_.At("package.vlq");
        Bytes bytes = RandomBytes(kHeaderOffset + kArchiveBytes, 11);
        std::memcpy(bytes.data() + kHeaderOffset, "VLQ\x1a", 4);
        WriteFile(bytes);
    }
    void TearDown() override { Close(); }

    // Replaces the whole file, so a signature block from an earlier Sign survives only if it is
    // among the given bytes.
    void WriteFile(const Bytes& bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes ReadFile() const {
        const std::string text = Testing::TempDir::Read(path_);
        return Bytes(text.begin(), text.end());
    }

    // Builds the archive object by hand and registers it. Any earlier one is closed first, so the
    // fixture has at most one archive open, and archive_ points into it until Close.
    HVARCHIVE Open() {
        Close();
        VellioArchive* archive = NewArchiveObject(0);
        archive->name = "package.vlq";
        archive->headerOffset = kHeaderOffset;
        archive->archiveEnd = kHeaderOffset + kArchiveBytes;  // a file position, as the opening sets it
        archive->file = OpenPlain(path_);
        EXPECT_NE(archive->file, nullptr);
        // Sign sets the same base on its own handle, so both sides count positions from the
        // archive's first byte and not from the start of the file.
        archive->file->file->baseOffset = kHeaderOffset;
        archive_ = archive;
        handle_ = RegisterArchive(archive);
        return handle_;
    }
    void Close() {
        // Zero means that nothing is open, so Close can run repeatedly and again from TearDown.
        if (handle_ != 0) VFileCloseArchive(handle_);
        handle_ = 0;
        archive_ = nullptr;
    }

    // Signs the archive as the stand-in platform does.
    void Sign(const char* text = "") {
        const auto& key = Standins::StandinPackageSigningKey();
        HVFILE file = OpenPlain(path_);
        ASSERT_NE(file, nullptr);
        file->file->baseOffset = kHeaderOffset;
        // The length passed is the archive's own and not the file's, so signing a second time puts
        // the new block where the old one stood. The archive ends at file position 1024 + 150000 =
        // 151024, and the block begins there.
        ASSERT_TRUE(SignArchiveFile(file, kArchiveBytes, key.modulus.data(), key.modulus.size(),
                                    key.privateExponent.data(), key.privateExponent.size(), text));
        FreeFileHandle(file);
    }

    uint32_t Authenticate(const char* text = "", bool* ok = nullptr) {
        const auto& key = Standins::StandinPackageSigningKey();
        // Starts from 99 so that the checks can tell a stored verdict from a variable the call
        // left alone.
        uint32_t result = 99;
        const bool answer =
            VFileAuthenticateArchiveEx(Open(), &result, key.modulus.data(), static_cast<uint32_t>(key.modulus.size()),
                                       key.publicExponent.data(), static_cast<uint32_t>(key.publicExponent.size()), text);
        if (ok != nullptr) *ok = answer;
        // Holds for each call made through this helper: the function returns true exactly when the
        // verdict is AUTH_AUTHENTICATED.
        EXPECT_EQ(answer, result == AUTH_AUTHENTICATED);
        return result;
    }

    Testing::TempDir dir_;
    std::string path_;
    VellioArchive* archive_ = nullptr;
    HVARCHIVE handle_ = 0;
};

TEST_F(SignedArchive, SignedGivesFiveAndAnyChangedByteGivesOneWithError1244) {
    Sign();
    EXPECT_EQ(Authenticate(), AUTH_AUTHENTICATED);
    // The block is a 4 byte tag and a 256 byte signature, which brings the file to 151284 bytes.
    EXPECT_EQ(ReadFile().size(), kHeaderOffset + kArchiveBytes + 4 + 256);

    const Bytes signedBytes = ReadFile();
    // The first and last archive byte, one in the second piece, the tag, and
    // the signature's last byte.
    for (std::size_t at : {std::size_t{kHeaderOffset}, std::size_t{kHeaderOffset + 70000},
                           std::size_t{kHeaderOffset + kArchiveBytes - 1}, signedBytes.size() - 1}) {
        Bytes changed = signedBytes;
        // One flipped bit is enough. Offset 70000 lies 4464 bytes into the second 64 KiB piece, so
        // reading past the first piece is covered too.
        changed[at] ^= 0x01;
        WriteFile(changed);
        // Clears the error left by the previous round, so the value read below comes from this
        // call.
        VFileSetLastError(0);
        EXPECT_EQ(Authenticate(), AUTH_NOT_AUTHENTICATED) << "byte " << at;
        EXPECT_EQ(VFileGetLastError(), VFILE_ERROR_NOT_AUTHENTICATED) << "byte " << at;
    }
    // Bytes before the header are not part of the archive.
    Bytes before = signedBytes;
    // Position 10 is below the header offset of 1024, so the digest must not see it.
    before[10] ^= 0xFF;
    WriteFile(before);
    EXPECT_EQ(Authenticate(), AUTH_AUTHENTICATED);
}

TEST_F(SignedArchive, ABlockWithoutItsTagGivesOneWithoutAComparison) {
    Sign();
    Bytes bytes = ReadFile();
    // The tag in the file reads "NGIS". With other bytes in its place the verdict is the same as
    // for a wrong signature, but the last error stays 0, and that is how a caller can tell the two
    // apart.
    std::memcpy(bytes.data() + kHeaderOffset + kArchiveBytes, "SIGN", 4);
    WriteFile(bytes);
    VFileSetLastError(0);
    EXPECT_EQ(Authenticate(), AUTH_NOT_AUTHENTICATED);
    EXPECT_EQ(VFileGetLastError(), 0u);
}

TEST_F(SignedArchive, MissingOrShortBlockAndArchivesOpenForWritingGetNoVerdict) {
    VFileSetLastError(0);
    bool ok = true;
    EXPECT_EQ(Authenticate("", &ok), AUTH_NO_VERDICT) << "no block at all";
    EXPECT_FALSE(ok);

    Sign();
    Bytes bytes = ReadFile();
    // Leaves 259 of the block's 260 bytes. A block that is cut short counts as absent, not as
    // wrong, and raises no error.
    bytes.pop_back();
    WriteFile(bytes);
    EXPECT_EQ(Authenticate(), AUTH_NO_VERDICT) << "one byte short";
    EXPECT_EQ(VFileGetLastError(), 0u);

    Sign();
    HVARCHIVE handle = Open();
    // A close hook is what marks an archive as open for writing here. The signature is whole
    // again, so the refusal can come only from the hook.
    archive_->closeHook = [](VellioArchive*) { return true; };
    const auto& key = Standins::StandinPackageSigningKey();
    uint32_t result = 99;
    EXPECT_FALSE(VFileAuthenticateArchiveEx(handle, &result, key.modulus.data(),
                                            static_cast<uint32_t>(key.modulus.size()), key.publicExponent.data(),
                                            static_cast<uint32_t>(key.publicExponent.size()), nullptr));
    EXPECT_EQ(result, AUTH_NO_VERDICT);
    EXPECT_EQ(VFileGetLastError(), 0u);
    // The hook is removed before the archive is closed, so closing doesn't run it.
    archive_->closeHook = nullptr;

    result = 99;
    EXPECT_FALSE(VFileAuthenticateArchiveEx(0, &result, key.modulus.data(), 256, nullptr, 0, nullptr));
    EXPECT_EQ(result, AUTH_NO_VERDICT) << "no archive";
    result = 99;
    // Leaving out both modulus and exponent selects the built-in key, as a later test shows, but
    // giving only one of them is refused.
    EXPECT_FALSE(VFileAuthenticateArchiveEx(handle, &result, nullptr, 0, key.publicExponent.data(), 3, nullptr));
    EXPECT_EQ(result, AUTH_NO_VERDICT) << "an exponent without a modulus";
}

TEST_F(SignedArchive, TheTextIsPartOfTheDigest) {
    Sign();
    EXPECT_EQ(Authenticate("installer"), AUTH_NOT_AUTHENTICATED);
    // The same archive bytes are signed again with a text. The verdict then depends on the caller
    // giving that text; an empty string and a null pointer both fail.
    Sign("installer");
    EXPECT_EQ(Authenticate("installer"), AUTH_AUTHENTICATED);
    EXPECT_EQ(Authenticate(""), AUTH_NOT_AUTHENTICATED);
    EXPECT_EQ(Authenticate(nullptr), AUTH_NOT_AUTHENTICATED);
}

// The setting override stands in for a bundle's Info.plist.
struct VerificationKeySetting {
    // Answers for one setting name and reports others as unset. The lambda holds its own copy of
    // the value, so it stays usable after the constructor's argument is gone.
    explicit VerificationKeySetting(std::optional<std::string> value) {
        Platform::SetSettingOverride([value](const std::string& name) -> std::optional<std::string> {
            if (name == "PackageVerificationKey") return value;
            return std::nullopt;
        });
    }
    // Clears the override instead of bringing back an earlier one, so two of these must not be
    // alive at once.
    ~VerificationKeySetting() { Platform::SetSettingOverride({}); }
};

TEST_F(SignedArchive, TheBuiltInKeyIsTheVerificationKeySetting) {
    Sign();
    {
        VerificationKeySetting setting(Standins::StandinPackageVerificationKey());
        uint32_t result = 99;
        EXPECT_TRUE(VFileAuthenticateArchive(Open(), &result));
        EXPECT_EQ(result, AUTH_AUTHENTICATED);
        result = 99;
        // With no key given, the extended call falls back to the built-in key. The null text works
        // as the empty one that Sign used.
        EXPECT_TRUE(VFileAuthenticateArchiveEx(Open(), &result, nullptr, 0, nullptr, 0, nullptr));
        EXPECT_EQ(result, AUTH_AUTHENTICATED);
    }
    // The build's own key did not sign the stand-in's package; the failure
    // ends with no verdict and error 1244.
    VFileSetLastError(0);
    uint32_t result = 99;
    // The override has ended with the block above, so the key is the default again. Under a
    // caller's own key a mismatch gives AUTH_NOT_AUTHENTICATED; here it gives AUTH_NO_VERDICT, and
    // just the last error tells it from a missing block.
    EXPECT_FALSE(VFileAuthenticateArchive(Open(), &result));
    EXPECT_EQ(result, AUTH_NO_VERDICT);
    EXPECT_EQ(VFileGetLastError(), VFILE_ERROR_NOT_AUTHENTICATED);
    {
        // A setting that can't be parsed supplies no key, so even a correctly signed archive gets
        // no verdict.
        VerificationKeySetting setting(std::string("not a key"));
        result = 99;
        EXPECT_FALSE(VFileAuthenticateArchiveEx(Open(), &result, nullptr, 0, nullptr, 0, nullptr));
        EXPECT_EQ(result, AUTH_NO_VERDICT);
    }
}

TEST(VerificationKey, TextForm) {
    struct Case {
        const char* text;
        bool ok;
        Bytes modulus;
        Bytes exponent;
    };
    // The text is modulus, colon, exponent, both in hex with the most significant digit first,
    // while the parsed bytes run the other way. Leading zeros are dropped and an odd digit count
    // is allowed: "00AbC" is 0xABC and gives BC, 0A. Refused are a missing or second colon, an
    // empty half, a zero modulus, and characters that aren't hex digits, which includes a space
    // and the x of "0x".
    const Case cases[] = {
        {"0102f3:10001", true, {0xF3, 0x02, 0x01}, {0x01, 0x00, 0x01}},
        {"00AbC:3", true, {0xBC, 0x0A}, {0x03}},
        {"abc", false, {}, {}},
        {":3", false, {}, {}},
        {"ab:", false, {}, {}},
        {"00:3", false, {}, {}},
        {"ab:3:5", false, {}, {}},
        {"a b:3", false, {}, {}},
        {"0x1f:3", false, {}, {}},
    };
    for (const Case& c : cases) {
        VerificationKey key;
        EXPECT_EQ(ParseVerificationKey(c.text, &key), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(key.modulus, c.modulus) << c.text;
            EXPECT_EQ(key.exponent, c.exponent) << c.text;
        }
    }
    VerificationKey builtIn;
    EXPECT_TRUE(GetBuiltInVerificationKey(&builtIn)) << "the build default must be a key";
    EXPECT_EQ(builtIn.modulus.size(), 256u);
}

TEST(HoldbackDigest, HashesAllButTheLastBlockWhateverThePieces) {
    const Bytes data = RandomBytes(5000, 3);
    constexpr std::size_t kModulus = 128;
    uint8_t expected[20];
    // The last 132 bytes, a 4 byte tag and a 128 byte signature, stay out of the hash, so it
    // covers the first 4868 of the 5000 bytes.
    Hash::SHA1(expected, data.data(), data.size() - kModulus - 4);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{131}, std::size_t{132},
                              std::size_t{133}, std::size_t{1000}, data.size()}) {
        // Any byte may turn out to belong to the closing block until the input ends, so the digest
        // keeps back the latest 132 bytes and hashes older ones. Pieces of 131, 132 and 133 bytes
        // try the sizes just around that limit.
        HoldbackDigest digest(kModulus);
        for (std::size_t at = 0; at < data.size(); at += piece) {
            digest.Feed(data.data() + at, std::min(piece, data.size() - at));
            // The limit holds after each feed, not just at the end, even when one piece is the
            // entire input.
            EXPECT_LE(digest.HeldSize(), digest.HoldbackSize());
        }
        ASSERT_EQ(digest.HeldSize(), kModulus + 4) << piece;
        EXPECT_EQ(Bytes(digest.Held(), digest.Held() + digest.HeldSize()),
                  Bytes(data.end() - kModulus - 4, data.end()))
            << piece;
        uint8_t got[20];
        ASSERT_TRUE(digest.Finish(got));
        EXPECT_EQ(Bytes(got, got + 20), Bytes(expected, expected + 20)) << piece;
    }
    HoldbackDigest shortInput(kModulus);
    // 128 bytes can't fill a block of 132, so Finish has nothing it may treat as a signature.
    shortInput.Feed(data.data(), kModulus);
    uint8_t unused[20];
    EXPECT_FALSE(shortInput.Finish(unused)) << "a block must be held whole";
}

TEST(SignatureBlock, SignThenVerifyWithOpensslKeys) {
    for (int bits : {1024, 2048}) {
        const Testing::RsaKeyBytes key = Testing::MakeOpensslKey(bits);
        Bytes data = RandomBytes(3000, static_cast<uint32_t>(bits));
        uint8_t digest[20];
        Hash::SHA1(digest, data.data(), data.size());
        Bytes block;
        ASSERT_TRUE(RsaSignBlock(digest, key.modulus.data(), key.modulus.size(), key.privateExponent.data(),
                                 key.privateExponent.size(), &block));
        ASSERT_EQ(block.size(), key.modulus.size() + 4);
        EXPECT_EQ(std::memcmp(block.data(), "NGIS", 4), 0);
        EXPECT_TRUE(VerifySignatureBlock(digest, block.data(), block.size(), key.modulus.data(), key.modulus.size(),
                                         key.publicExponent.data(), key.publicExponent.size()))
            << bits;
        // The buffer form takes the data with the block directly behind it and finds the block
        // from the end by the modulus size.
        data.insert(data.end(), block.begin(), block.end());
        EXPECT_TRUE(RsaVerifyBuffer(data.data(), data.size(), key.modulus.data(), key.modulus.size(),
                                    key.publicExponent.data(), key.publicExponent.size()))
            << bits;
        // The block is untouched, so the failure comes from the recomputed digest.
        data[0] ^= 1;
        EXPECT_FALSE(RsaVerifyBuffer(data.data(), data.size(), key.modulus.data(), key.modulus.size(),
                                     key.publicExponent.data(), key.publicExponent.size()))
            << bits;
        // A signature made with the public half is no signature.
        Bytes forged;
        // Verifying raises the signature to the public exponent. If signing already used that
        // exponent, the result is the padded digest to the power e * e instead of the padded
        // digest itself.
        ASSERT_TRUE(RsaSignBlock(digest, key.modulus.data(), key.modulus.size(), key.publicExponent.data(),
                                 key.publicExponent.size(), &forged));
        EXPECT_FALSE(VerifySignatureBlock(digest, forged.data(), forged.size(), key.modulus.data(),
                                          key.modulus.size(), key.publicExponent.data(), key.publicExponent.size()));
    }
    // A modulus that cannot hold the padded digest cannot sign.
    const uint8_t digest[20] = {};
    // Next to a 20 byte digest, a 21 byte modulus leaves a single byte, too little for the
    // padding.
    const Bytes small(21, 0xFF);
    // Starts with one byte in it to show that a failed call empties the output.
    Bytes block = {1};
    EXPECT_FALSE(RsaSignBlock(digest, small.data(), small.size(), small.data(), 1, &block));
    EXPECT_TRUE(block.empty());
    // There is room enough here, but the top byte is 0x01. The padded number would not be below
    // the modulus, and RSA can't recover such a number.
    Bytes lowTop(64, 0xFF);
    lowTop.back() = 0x01;  // below the marker byte
    EXPECT_FALSE(RsaSignBlock(digest, lowTop.data(), lowTop.size(), lowTop.data(), 1, &block));
}

TEST_F(SignedArchive, SigningKeyRecordIsKeptUntilTheArchiveGoes) {
    HVARCHIVE handle = Open();
    const Bytes four = {1, 2, 3, 4};
    const Bytes big(256, 7);
    EXPECT_FALSE(VFileSetArchiveSigningKey(0, four.data(), 4, nullptr, 0, nullptr, 0, "x"));
    // The pointers are valid in these calls and the lengths are what is refused: 5 is over the
    // first part's limit of 4, and 257 over the second part's limit of 256. The accepted calls
    // below use both limits exactly.
    EXPECT_FALSE(VFileSetArchiveSigningKey(handle, big.data(), 5, nullptr, 0, nullptr, 0, "x"));
    EXPECT_FALSE(VFileSetArchiveSigningKey(handle, four.data(), 4, big.data(), 257, nullptr, 0, "x"));
    EXPECT_EQ(archive_->signingKey, nullptr) << "nothing stored for a refused call";
    ASSERT_TRUE(VFileSetArchiveSigningKey(handle, four.data(), 4, big.data(), 256, four.data(), 2, "release"));
    // A second call replaces the whole record, so the third part, 2 bytes long before, ends up
    // empty instead of keeping its old content.
    ASSERT_TRUE(VFileSetArchiveSigningKey(handle, four.data(), 3, big.data(), 10, nullptr, 0, "second"));
    const auto* key = static_cast<const SigningKeyRecord*>(archive_->signingKey);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->firstLength, 3u);
    EXPECT_EQ(key->secondLength, 10u);
    EXPECT_EQ(key->thirdLength, 0u);
    EXPECT_EQ(key->name, "second");
    EXPECT_FALSE(VFileCloseArchive(handle)) << "an archive with a signing key reports its final release as false";
    // The archive is gone although the close returned false. Zeroing the handle keeps TearDown
    // from closing it a second time.
    handle_ = 0;
}

}  // namespace
