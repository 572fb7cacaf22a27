/*
 * Turns a folder of local files into the tree a content server hands out. WritePackage reads each
 * regular file, WriteRemoteCopy stores its bytes with block digests and, when asked, in parts, and
 * PackageManifest describes the result in a text that WriteManifestFile names after its own MD5.
 * The sizes in the manifest are those of the plain data, not of the longer remote copy.
 */
#include "tools/standins/content_package.h"

#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Standins {
namespace {

namespace fs = std::filesystem;

std::string Md5Text(const char* data, size_t length) {
    const Valdrex::Hash::MD5Value digest = Valdrex::Hash::MD5Digest(data, length);
    // 32 hex digits and the terminating zero.
    char text[33];
    Valdrex::Hex::FromDigest(digest.data(), text, sizeof text);
    return text;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    // Names may hold subfolders, so the folders above the file are made first.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::vector<std::string> WriteRemoteCopy(const std::string& directory, const std::string& name,
                                         const std::string& data, int32_t md5size, int32_t splitsize) {
    std::string stream;
    if (md5size > 0) {
        // Ten bytes in blocks of 4 make blocks of 4, 4 and 2, so 10 + 3 * 32 = 106 bytes. Empty
        // data makes no block and therefore no digest.
        stream.reserve(data.size() + (data.size() / md5size + 1) * 32);
        for (size_t at = 0; at < data.size(); at += md5size) {
            const size_t n = std::min<size_t>(md5size, data.size() - at);
            stream.append(data, at, n);
            stream += Md5Text(data.data() + at, n);
        }
    } else {
        stream = data;
    }
    std::vector<std::string> written;
    // Splitting needs blocks: the part length below divides by md5size, so without digests the
    // copy stays in one file.
    if (splitsize <= 0 || md5size <= 0) {
        WriteFile(fs::path(directory) / name, stream);
        written.push_back(name);
        return written;
    }
    // A part counts splitsize in data bytes and adds the digests lying between them: with
    // splitsize 8 and md5size 4 it is 8 + 2 * 32 = 72 bytes. Parts end on a whole digest when
    // splitsize is a multiple of md5size.
    const size_t part = splitsize + (static_cast<size_t>(splitsize) / md5size) * 32;
    // The test on k lets an empty stream still produce part ".0".
    for (size_t at = 0, k = 0; at < stream.size() || k == 0; at += part, ++k) {
        const std::string partName = name + "." + std::to_string(k);
        WriteFile(fs::path(directory) / partName, stream.substr(at, part));
        written.push_back(partName);
    }
    return written;
}

std::string PackageManifest(const std::vector<std::pair<std::string, int64_t>>& files,
                            const std::vector<std::string>& locations, const PackageOptions& options) {
    std::ostringstream text;
    text << "version=2\r\n";
    text << "transport=standard\r\n\tmd5size=" << options.md5size << "\r\n\tsplitsize=" << options.splitsize << "\r\n";
    for (size_t i = 0; i < locations.size(); ++i)
        text << "server=cdn" << i << "\r\n\tlocation=" << locations[i] << "\r\n";
    text << "serverpath=content\r\n\tpath=" << options.remoteDirectory << "\r\n";
    for (const auto& [name, size] : files) {
        text << "file=" << name << "\r\n\tname=" << name << "\r\n\tsize=" << size << "\r\n\tfileversion="
             << options.fileversion << "\r\n\tpath=content\r\n\ttransportitem=standard\r\n";
    }
    return text.str();
}

std::string WriteManifestFile(const std::string& directory, const std::string& stem, const std::string& text) {
    // The digest covers the text with its CRLF line ends, and WriteFile writes in binary mode, so
    // the stored bytes match the name.
    const std::string name = stem + "-" + Md5Text(text.data(), text.size());
    WriteFile(fs::path(directory) / name, text);
    return name;
}

std::string WritePackage(const std::string& folder, const std::string& contentRoot,
                         const std::vector<std::string>& locations, const PackageOptions& options) {
    std::vector<std::pair<std::string, int64_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // Relative with forward slashes, since the name serves both as manifest entry and as path
        // below the remote directory.
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        WriteRemoteCopy((fs::path(contentRoot) / options.remoteDirectory).string(), name, data, options.md5size,
                        options.splitsize);
        files.emplace_back(name, static_cast<int64_t>(data.size()));
    }
    // Directory iteration has no fixed order; sorting gives the same files the same manifest text
    // and so the same file name.
    std::sort(files.begin(), files.end());
    return WriteManifestFile(contentRoot, options.stem, PackageManifest(files, locations, options));
}

}  // namespace Standins
