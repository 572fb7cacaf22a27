// Package archives for the update tests: an archive holding the given
// names and bytes, written with the archive writer and signed with the
// stand-in platform's package key; and the verification-key setting that
// names the stand-in's public key while a test runs.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/api/file_open.h"
#include "archive/create/archive_create.h"
#include "archive/handle/archive_manager.h"
#include "archive/io/archive_file.h"
#include "archive/sign/archive_signer.h"
#include "archive/table/archive_tables.h"
#include "archive/write/file_create.h"
#include "core/hash/md5.h"
#include "core/file/file_types.h"
#include "platform/settings.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/package_key.h"

#include <gtest/gtest.h>

namespace UpdateTest {

using PackageFiles = std::vector<std::pair<std::string, std::string>>;

// Writes the archive; signs it unless `sign` is false, and gives each file
// its MD5 unless `digests` is false (then it has none). Answers the bytes.
inline std::string WritePackage(const std::string& path, const PackageFiles& files, bool sign = true,
                                bool digests = true) {
    ::unlink(path.c_str());
    HVARCHIVE archive = 0;
    Valdrex::Vellio::CreateParams params;
    VFileInitCreateParams(&params);
    EXPECT_TRUE(VFileCreateArchive(path.c_str(), 0, 0, &archive, &params)) << path;
    for (const auto& [name, data] : files) {
        HVFILE out = nullptr;
        EXPECT_TRUE(VFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), 0, &out)) << name;
        if (!data.empty()) {
            EXPECT_TRUE(VFileWriteFile(out, data.data(), static_cast<uint32_t>(data.size()))) << name;
        }
        // Packages carry each file's MD5; without, all zero is "none".
        if (out != nullptr && out->file != nullptr && out->file->archive != nullptr) {
            Valdrex::Hash::MD5Value md5{};
            if (digests) md5 = Valdrex::Hash::MD5Digest(data.data(), data.size());
            std::memcpy(out->file->entry.md5, md5.data(), md5.size());
            Valdrex::Vellio::SetBlockMD5(out->file->archive, out->file->blockIndex, md5.data());
        }
        VFileCloseFile(out);
    }
    VFileCloseArchive(archive);
    if (sign) {
        const uint64_t end = Testing::TempDir::Read(path).size();
        const auto& key = Standins::StandinPackageSigningKey();
        HVFILE file = Valdrex::Vellio::OpenPlainFile(
            path.c_str(), Valdrex::File::OPEN_READ | Valdrex::File::OPEN_WRITE | Valdrex::File::OPEN_EXISTING);
        EXPECT_NE(file, nullptr);
        EXPECT_TRUE(Valdrex::Vellio::SignArchiveFile(file, end, key.modulus.data(), key.modulus.size(),
                                                     key.privateExponent.data(), key.privateExponent.size(), ""));
        VFileCloseFile(file);
    }
    return Testing::TempDir::Read(path);
}

// "PackageVerificationKey" names the stand-in's key while it lives.
struct StandinKeySetting {
    StandinKeySetting() {
        const std::string key = Standins::StandinPackageVerificationKey();
        Platform::SetSettingOverride([key](const std::string& name) -> std::optional<std::string> {
            if (name == "PackageVerificationKey") return key;
            return std::nullopt;
        });
    }
    ~StandinKeySetting() { Platform::SetSettingOverride({}); }
};

}  // namespace UpdateTest
