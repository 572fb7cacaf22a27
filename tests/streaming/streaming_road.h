// A streamed package for end-to-end tests: a file of random bytes written
// as a content-server package (remote copy with block digests and its
// manifest), served by stand-ins, and streaming started on it with the
// run-control seam (waits at a fifth, sleeps recorded). Shuts streaming
// down and resets its settings at the end.
#pragma once

#include "core/file/file_api.h"
#include "core/hash/md5.h"
#include "streaming/api/streaming_api.h"
#include "tests/streaming/streaming_seam.h"
#include "tests/support/temp_dir.h"
#include "tools/standins/content_package.h"
#include "tools/standins/content_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace StreamingTest {

inline std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random() & 0xFF);
    return data;
}

class RoadTest : public SeamTest {
protected:
    void SetUp() override {
        SeamTest::SetUp();
        Valdrex::RunControl::Seam seam;
        seam.sleepMs = &RecordSleep;
        seam.random = &ScriptedRandom;
        seam.timeoutScale = 0.2;
        Valdrex::RunControl::SetSeamForTesting(seam);
        Valdrex::Streaming::ResetStreamingForTesting();
    }
    void TearDown() override {
        Valdrex::Streaming::ResetStreamingForTesting();
        SeamTest::TearDown();
    }

    // Writes `data` as "pkg/<name>" of a package served from `locations`
    // (server base URLs); answers the manifest URL on the first live one.
    std::string Publish(const std::string& name, const std::string& data, const std::vector<std::string>& locations,
                        int32_t md5size = 65536) {
        files.Write("pkg/" + name, data);
        Standins::PackageOptions options;
        options.md5size = md5size;
        manifestName = Standins::WritePackage(files.At("pkg"), content.path(), locations, options);
        return manifestName;
    }
    std::string LocalPath(const std::string& name) { return base.path() + "/" + name; }

    static std::string Md5(const std::string& bytes) {
        const auto digest = Valdrex::Hash::MD5Digest(bytes.data(), bytes.size());
        return std::string(digest.begin(), digest.end());
    }

    Testing::TempDir files;
    Testing::TempDir content;
    Testing::TempDir base;
    std::string manifestName;
};

}  // namespace StreamingTest
