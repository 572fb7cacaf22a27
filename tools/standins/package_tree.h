// A generated folder of files for packages the size of a real product's:
// thousands of files from empty to tens of megabytes, deep folders, long
// and non-ASCII names, some content that compresses well and some that
// does not. The same spec always gives the same names and bytes, so a
// test or benchmark can make it fresh each run and compare what the
// program extracted with it.
//
//     Standins::TreeSpec spec;              // 20,000 files, 300 MB
//     auto files = Standins::WritePackageTree(dir + "/Payload", spec);
//
// Throws std::runtime_error when a file cannot be written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Standins {

struct TreeSpec {
    uint64_t seed = 27;
    size_t files = 20000;
    uint64_t bytes = 300ull * 1000 * 1000;  // the total, at least
    uint64_t largest = 40ull * 1000 * 1000;  // the size of the largest file
};

struct TreeFile {
    std::string path;  // relative, "/" separated, UTF-8
    uint64_t size = 0;
};

// Writes the tree below `folder` (made when missing); answers its files in
// the order written.
std::vector<TreeFile> WritePackageTree(const std::string& folder, const TreeSpec& spec);

}  // namespace Standins
