// Shared set-up of the archive-level tests: archives laid out by the test
// builder and saved into a temporary folder, opened through the library,
// and closed again when the test ends.
#pragma once

#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_open.h"
#include "core/error/error.h"
#include "core/log/core_log.h"
#include "tests/archive/builder/archive_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ArchiveTest {

inline std::vector<uint8_t> Content(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i % 5 == 0 ? seed + i / 5 : "archive text "[i % 13]);
    }
    return out;
}

inline FileSpec File(const std::string& name, std::size_t size, Layout layout, bool encrypt = false) {
    FileSpec f;
    f.name = name;
    f.data = Content(size, static_cast<uint32_t>(name.size() * 7 + size));
    f.layout = layout;
    f.sectorSize = 4096;
    f.zlib = layout != Layout::Whole;
    f.checksums = layout == Layout::Sectored;
    f.encrypt = encrypt;
    return f;
}

// A whole file, a sectored zlib file with checksums, a single-unit file and
// an encrypted sectored one.
inline std::vector<FileSpec> MixedFiles() {
    return {File("a.txt", 300, Layout::Whole), File("dir\\b.bin", 9000, Layout::Sectored),
            File("c.dat", 5000, Layout::SingleUnit), File("dir\\sub\\e.bin", 4097, Layout::Sectored, true)};
}

class ArchiveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Valdrex::Vellio::ResetArchiveSettingsForTesting();
        VFileSetLastError(0);
        // Error records an earlier test left in this thread never count
        // for this one's calls.
        Valdrex::ErrorState::SetChain(nullptr);
        // The repair log goes into the test's folder, never the working one.
        Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, m_dir.path().c_str());
    }
    void TearDown() override {
        for (HVARCHIVE h : m_open) {
            VFileCloseArchive(h);
        }
        Valdrex::Vellio::ResetArchiveSettingsForTesting();
        Valdrex::Log::CloseAll();
        Valdrex::Log::SetChannelOption(0, Valdrex::Log::kOptionDirectory, static_cast<const char*>(nullptr));
    }

    std::string Save(const std::vector<uint8_t>& bytes, const std::string& name = "test.vlq") {
        return m_dir.Write(name, std::string(bytes.begin(), bytes.end()));
    }
    // 0 when the open fails.
    HVARCHIVE Open(const std::string& path, uint32_t flags = 0x800) {
        HVARCHIVE h = 0;
        if (!VFileOpenArchive(path.c_str(), 0, flags, &h)) {
            return 0;
        }
        m_open.push_back(h);
        return h;
    }
    void Keep(HVARCHIVE h) { m_open.push_back(h); }

    Testing::TempDir m_dir;
    std::vector<HVARCHIVE> m_open;
};

}  // namespace ArchiveTest
