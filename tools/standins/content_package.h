// Writes what a content server serves for a folder of files, so that a
// test or the demo serves a package in a few lines:
//
//     Standins::ContentServer server(content.path());
//     std::string manifest = Standins::WritePackage(files.path(), content.path(),
//                                                   {server.BaseUrl()});
//     LoadManifest((server.BaseUrl() + manifest).c_str(), ...);
//
// The remote copy of each file lies under <content root>/<remoteDirectory>,
// with the MD5 of each block as 32 hex characters after it and, with a
// split size, cut into parts "<name>.0", "<name>.1" ...; the manifest
// (version 2, one server per location, one transport, one server path and
// a file item with size, file version and path per file) is written as
// "<stem>-<MD5 of its text>", the name under which the loader checks it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Standins {

struct PackageOptions {
    int32_t md5size = 65536;   // data bytes per checked block
    int32_t splitsize = 0;     // data bytes per part file; 0: one file
    int32_t fileversion = 1;
    std::string remoteDirectory = "data/";
    std::string stem = "manifest";
};

// The remote copy of `data` (blocks with digests, in parts when split).
// Answers the file names written, relative to `directory`.
std::vector<std::string> WriteRemoteCopy(const std::string& directory, const std::string& name,
                                         const std::string& data, int32_t md5size, int32_t splitsize);

// The manifest text for the files (name -> size) of a package.
std::string PackageManifest(const std::vector<std::pair<std::string, int64_t>>& files,
                            const std::vector<std::string>& locations, const PackageOptions& options);

// Writes `text` into `directory` as "<stem>-<md5 of text>"; answers that name.
std::string WriteManifestFile(const std::string& directory, const std::string& stem, const std::string& text);

// Remote copies of every regular file under `folder` (names relative to it)
// and their manifest, in `contentRoot`; answers the manifest's file name.
std::string WritePackage(const std::string& folder, const std::string& contentRoot,
                         const std::vector<std::string>& locations, const PackageOptions& options = {});

}  // namespace Standins
