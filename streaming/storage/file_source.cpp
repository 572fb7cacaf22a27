#include "streaming/storage/file_source.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace Valdrex {
namespace Storage {

PartialSource FileSourceOf(const Streaming::ManifestInfo& manifest, const Streaming::Manifests::FileItem& file) {
    // The servers the file may be fetched from, as the server choice takes
    // them: the ones it names, or every server; in a fixed order.
    std::vector<std::string> locations;
    const auto& servers = manifest.ServerItems();
    if (file.validservers.empty()) {
        for (const auto& [name, server] : servers) locations.push_back(server.location);
    } else {
        for (const std::string& name : file.validservers) {
            const auto found = servers.find(name);
            if (found != servers.end()) locations.push_back(found->second.location);
        }
    }
    std::sort(locations.begin(), locations.end());
    std::string text = "remote=" + file.path + file.displayName + "\nsize=" + std::to_string(file.size) +
                       "\nfileversion=" + std::to_string(std::abs(static_cast<int64_t>(file.fileversion)));
    if (file.transport) {
        text += "\nmd5size=" + std::to_string(file.transport->md5size) +
                "\nsplitsize=" + std::to_string(file.transport->splitsize);
    }
    for (const std::string& location : locations) text += "\nserver=" + location;
    PartialSource source;
    source.digest = Hash::MD5Digest(text.data(), text.size());
    source.known = true;
    return source;
}

}  // namespace Storage
}  // namespace Valdrex
