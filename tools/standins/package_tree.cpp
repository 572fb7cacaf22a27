/*
 * Generates a folder tree and fills it with files whose names, sizes and contents follow from the
 * spec alone. One random stream is drawn from in a fixed order: folder parents first, then file
 * sizes, then the folder of each file. Contents come from a separate generator per file, seeded by
 * the spec's seed and the file's index. Adding, removing or reordering draws therefore changes the
 * tree that a given seed produces.
 */
#include "tools/standins/package_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace Standins {
namespace {

namespace fs = std::filesystem;

// Full relative paths stay well inside what the extractor and the
// enumerator's 1,025-byte names take.
constexpr size_t kMaxFolderPath = 360;
constexpr int kMaxDepth = 14;

// Scrambles a number so that neighbouring inputs give unrelated outputs. It spreads seeds for
// Random and picks the content kind in Fill, where plain indexes would form a visible pattern.
uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

class Random {
public:
    // The low bit is forced on because a zero state would stay zero through every shift and xor in
    // Next, and the generator would return only zeros.
    explicit Random(uint64_t seed) : m_state(SplitMix(seed) | 1) {}
    uint64_t Next() {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }
    // A value from 0 to n - 1. For n of 0 it answers 0 without drawing, so the stream does not
    // advance.
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }

private:
    uint64_t m_state;
};

// The index ends each name, so no two folders share one. The literals are split after some escapes
// because a hex escape takes in every hex digit that follows: "\x9F" "e" in one piece would be
// read as a longer escape.
std::string FolderName(size_t index) {
    const std::string n = std::to_string(index);
    switch (index % 6) {
        case 0: return "dir" + n;
        case 1: return "Gr\xC3\xB6\xC3\x9F" "e-" + n;                       // Größe-
        case 2: return "\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5_" + n;  // данные_
        case 3: return "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF " + n;         // データ
        case 4: {
            // The 26-byte piece is added until 110 bytes are reached, so five pieces make 130
            // bytes before the number.
            std::string name;
            while (name.size() < 110) name += "a-rather-long-folder-name-";
            return name + n;
        }
        default: return "caf\xC3\xA9 \xC3\xB1" "and\xC3\xBA " + n;  // café ñandú
    }
}

// The index keeps file names distinct, and their beginnings differ from those of FolderName, so a
// file cannot collide with a folder beside it. The test for 13 comes first: index 65 gets the long
// name, not the "mega" one.
std::string FileName(size_t index) {
    static const char* const kExtensions[] = {".dat", ".txt", ".bin", ".cfg", "", ".pak", ".json"};
    const std::string n = std::to_string(index);
    const char* extension = kExtensions[index % 7];
    if (index % 13 == 0) {
        // Starts at 9 bytes and grows by 17 at a time to 179, which leaves room for the number and
        // extension within the usual 255-byte limit on a name.
        std::string name = "r\xC3\xA9sum\xC3\xA9-";  // résumé-
        while (name.size() < 170) name += "\xE6\x96\x87\xE4\xBB\xB6-long-name-";  // 文件
        return name + n + extension;
    }
    if (index % 5 == 0) return "\xCE\xA9mega " + n + extension;  // Ωmega
    return "f" + n + extension;
}

// Bytes that compress well: words of a small vocabulary.
void FillText(Random& random, uint8_t* out, size_t size) {
    static const char* const kWords[16] = {"the ",     "archive ", "setup ", "launcher ", "content ", "server ",
                                           "stream ",  "chunk ",   "of ",    "and ",      "file ",    "data ",
                                           "player\n", "block ",   "agent ", "version "};
    size_t at = 0;
    while (at < size) {
        // One 64-bit draw supplies sixteen words, four bits each. The last word is cut to the
        // space left.
        uint64_t r = random.Next();
        for (int i = 0; i < 16 && at < size; ++i, r >>= 4) {
            const char* word = kWords[r & 15];
            const size_t n = std::min(std::strlen(word), size - at);
            std::memcpy(out + at, word, n);
            at += n;
        }
    }
}

// Bytes that do not compress at all.
void FillNoise(Random& random, uint8_t* out, size_t size) {
    size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        const uint64_t r = random.Next();
        std::memcpy(out + at, &r, 8);
    }
    // The last one to seven bytes take the front of one more draw, so nothing is written past
    // size.
    if (at < size) {
        const uint64_t r = random.Next();
        std::memcpy(out + at, &r, size - at);
    }
}

void Fill(uint64_t seed, size_t index, uint8_t* out, size_t size) {
    // A generator of its own makes a file's bytes independent of the other files: seed 27 and
    // index 3 start from 27000084.
    Random random(seed * 1000003 + index);
    // Large and small files alike get every kind.
    switch (SplitMix(seed + index) % 4) {
        case 0: FillNoise(random, out, size); break;
        case 1: FillText(random, out, size); break;
        case 2:
            FillText(random, out, size / 2);
            FillNoise(random, out + size / 2, size - size / 2);
            break;
        default:
            // Program-like: short repeated patterns with random operands.
            for (size_t at = 0; at < size; at += 8) {
                // Each eight-byte group takes one draw, of which only 19 bits reach the output;
                // the other bytes are fixed, which keeps the data partly compressible.
                const uint64_t r = random.Next();
                const uint8_t op[8] = {0x48, 0x89, static_cast<uint8_t>(0xC0 + (r & 7)), 0xE8,
                                       static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r >> 16), 0, 0};
                std::memcpy(out + at, op, std::min<size_t>(8, size - at));
            }
    }
}

// Creates or truncates the file and throws when any step fails. A failure midway leaves the
// partial file in place.
void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < size) {
        // write may take fewer bytes than offered, so the loop goes on from what was accepted; an
        // interrupted call is simply repeated.
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (close(fd) != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// Mostly small files (a few empty), then large ones from `largest` down
// that bring the total to `bytes`, spread among the small ones.
std::vector<uint64_t> Sizes(const TreeSpec& spec, Random& random) {
    std::vector<uint64_t> sizes(spec.files);
    uint64_t total = 0;
    for (uint64_t& size : sizes) {
        // Of 100 draws about 2 give an empty file, 70 one of 1 to 4096 bytes, 25 one of up to
        // 16383 and 3 one of up to 65535.
        const uint64_t kind = random.Below(100);
        if (kind < 2) size = 0;
        else if (kind < 72) size = 1 + random.Below(4096);
        else if (kind < 97) size = 4096 + random.Below(12288);
        else size = 16384 + random.Below(49152);
        total += size;
    }
    if (spec.files == 0 || total >= spec.bytes) return sizes;
    std::vector<uint64_t> large;
    uint64_t left = spec.bytes - total;
    // Each large file is three quarters of the one before, with a floor of 1 MiB: 40,000,000 is
    // followed by 30,000,000 and 22,500,000. The last takes what is left. The count stays below
    // spec.files, which keeps step below at least 1.
    for (uint64_t next = spec.largest; left > 0 && large.size() + 1 < spec.files;) {
        const uint64_t size = std::min(next, left);
        large.push_back(size);
        left -= size;
        next = std::max<uint64_t>(next * 3 / 4, 1 << 20);
    }
    // Spaces the large files evenly: nine among 20,000 give a step of 2000 and the indexes 2000 to
    // 18000, so the last index stays in range.
    const size_t step = spec.files / (large.size() + 1);
    for (size_t k = 0; k < large.size(); ++k) {
        uint64_t& size = sizes[(k + 1) * step];
        // The displaced bytes go to the last large file, so the total is unchanged. That file's
        // size is final only after this loop, which is why the large sizes are stored in a second
        // one.
        large.back() += size;  // the small file it replaces
        size = 0;
    }
    for (size_t k = 0; k < large.size(); ++k) sizes[(k + 1) * step] = large[k];
    return sizes;
}

}  // namespace

std::vector<TreeFile> WritePackageTree(const std::string& folder, const TreeSpec& spec) {
    fs::create_directories(folder);
    // Besides saving work, this keeps max_element below from being dereferenced on an empty list.
    if (spec.files == 0) return {};
    Random random(spec.seed);
    // Folders: long chains (each the child of the one before) with a
    // branch back towards the top every few, bounded in depth and length.
    const size_t folderCount = std::max<size_t>(1, spec.files / 25);
    // Entry 0 stays an empty path and stands for the top folder itself.
    std::vector<std::string> folders(folderCount);
    std::vector<int> depth(folderCount, 0);
    for (size_t f = 1; f < folderCount; ++f) {
        // The parent always has a lower index, so its path and depth are already set.
        size_t parent = f % 8 == 0 ? static_cast<size_t>(random.Below(f)) : f - 1;
        const std::string name = FolderName(f);
        // A folder that would go too deep or grow too long is hung under the top instead, and the
        // chain starts again from there.
        if (depth[parent] >= kMaxDepth || folders[parent].size() + name.size() + 1 > kMaxFolderPath) parent = 0;
        folders[f] = (folders[parent].empty() ? "" : folders[parent] + "/") + name;
        depth[f] = depth[parent] + 1;
    }
    for (const std::string& path : folders) {
        if (!path.empty()) fs::create_directories(folder + "/" + path);
    }

    const std::vector<uint64_t> sizes = Sizes(spec, random);
    // One buffer, sized for the largest file, serves all files in turn.
    std::vector<uint8_t> buffer(static_cast<size_t>(*std::max_element(sizes.begin(), sizes.end())));
    std::vector<TreeFile> files;
    files.reserve(spec.files);
    for (size_t i = 0; i < spec.files; ++i) {
        const std::string& in = folders[static_cast<size_t>(random.Below(folderCount))];
        TreeFile file;
        file.path = (in.empty() ? "" : in + "/") + FileName(i);
        file.size = sizes[i];
        Fill(spec.seed, i, buffer.data(), static_cast<size_t>(file.size));
        WriteFile(folder + "/" + file.path, buffer.data(), static_cast<size_t>(file.size));
        files.push_back(std::move(file));
    }
    return files;
}

}  // namespace Standins
