// Questions asked of the loaded manifest and the few changes made to it:
// file entries, remote URLs and server choice by time slot and weight,
// retry counts, server deactivation, directory lists and file records.
#include "streaming/manifest/manifest_info.h"

#include "core/file/file_api.h"
#include "core/file/path.h"
#include "core/hash/hash_hex.h"
#include "core/time/time.h"
#include "streaming/layer/path_id.h"

#include <strings.h>

#include <algorithm>
#include <set>

namespace Valdrex {
namespace Streaming {

using namespace Manifests;

namespace {

constexpr int32_t kDefaultMaxRetry = 10;
constexpr uint32_t kPathCapacity = 1024;

bool LocationPrefixes(const std::string& location, const std::string& url) {
    // An empty location would be a prefix of every URL, so it has to be ruled out first.
    return !location.empty() && url.size() >= location.size() &&
           strncasecmp(location.c_str(), url.c_str(), location.size()) == 0;
}

// The directory made absolute, "\" turned into "/", one trailing "/".
std::string DirectoryKey(const char* directory) {
    if (!directory) return {};
    char full[kPathCapacity];
    // Empty text can only mean failure, as a finished key ends in "/": even the root "/" is
    // stripped to nothing and then gets its slash back.
    if (!File::GetFullPath(directory, full, sizeof full, false)) return {};
    std::string key = full;
    std::replace(key.begin(), key.end(), '\\', '/');
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key + "/";
}

bool StartsNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

FileRecord RecordOf(const FileItem& item) {
    return FileRecord{item.localPath, item.path + item.displayName, item.flags, item.size};
}

}  // namespace

// The pointer leads into m_files: RemoveFile for this id ends it, and AddFile for the same id
// overwrites what it shows. Null covers unknown and invalid ids alike; GetInvalidFileEntry tells
// them apart.
const FileItem* ManifestInfo::GetFileEntry(uint32_t pathId) const {
    auto found = m_files.find(pathId);
    if (found == m_files.end() || !found->second.valid) return nullptr;
    return &found->second;
}

const FileItem* ManifestInfo::GetInvalidFileEntry(uint32_t pathId) const {
    auto found = m_files.find(pathId);
    if (found == m_files.end() || found->second.valid) return nullptr;
    return &found->second;
}

// Draws one server at random, weighted by its usage at this time of day; inactive servers have
// usage 0 and drop out. When names are given only those servers compete, unknown names are
// skipped, and a name listed twice enters twice and so counts double.
std::string ManifestInfo::ChooseServer(const std::vector<std::string>& names) {
    const Time::Timestamp now = Time::TimeOfDay();
    std::vector<ServerItem*> candidates;
    if (!names.empty()) {
        for (const std::string& name : names) {
            auto found = m_serverItems.find(name);
            if (found != m_serverItems.end()) candidates.push_back(&found->second);
        }
    } else {
        for (auto& entry : m_serverItems) candidates.push_back(&entry.second);
    }
    // Every eligible server takes part, however many there are.
    std::vector<std::pair<ServerItem*, int64_t>> table;
    // Each table row holds the sum up to and including its server: usages 100, 0 and 50 give rows
    // 100 and 150, so an r of 99 picks the first server and 100 the last. The sum has 64 bits
    // because several int32_t usages could overflow 32.
    int64_t total = 0;
    for (ServerItem* server : candidates) {
        const int32_t usage = server->UsageAt(now);
        if (usage <= 0) continue;
        total += usage;
        table.emplace_back(server, total);
    }
    if (total <= 0) return {};
    const int64_t r = m_random.Next(static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX)));
    for (auto& [server, sum] : table) {
        if (sum > r) {
            ++server->chosen;
            return server->location;
        }
    }
    return {};
}

// Each call draws a server again, so two calls for one file can give different URLs. With no
// eligible server the result is only the path and name.
std::string ManifestInfo::GetRemoteUrl(uint32_t pathId) {
    const FileItem* file = GetFileEntry(pathId);
    if (!file) return {};
    return ChooseServer(file->validservers) + file->path + file->displayName;
}

// Unlike GetFileEntry, this also answers for files marked invalid; null means either no such file
// or no transport.
const TransportItem* ManifestInfo::GetFileTransport(uint32_t pathId) const {
    auto found = m_files.find(pathId);
    return found == m_files.end() ? nullptr : found->second.transport;
}

// The first server in m_serverItems whose location starts the URL decides. A matched server
// without a maxretry key gives ServerItem's default of 5, while no match gives 10.
int32_t ManifestInfo::GetMaxRetry(const std::string& url, uint32_t pathId) const {
    if (!GetFileEntry(pathId)) return kDefaultMaxRetry;
    for (const auto& entry : m_serverItems)
        if (LocationPrefixes(entry.second.location, url)) return entry.second.maxretry;
    return kDefaultMaxRetry;
}

// Marks every matching server that allows it, not just the first. They stay in the map with usage
// 0, so ChooseServer passes them over while GetStatusText still lists those chosen before.
void ManifestInfo::DeactivateServer(const std::string& url, uint32_t pathId) {
    if (!GetFileEntry(pathId)) return;
    for (auto& entry : m_serverItems)
        if (LocationPrefixes(entry.second.location, url) && entry.second.candeactivate > 0)
            entry.second.active = false;
}

std::vector<std::string> ManifestInfo::ListDirectoryFiles(const char* directory) const {
    std::vector<std::string> names;
    const std::string key = DirectoryKey(directory);
    if (key.empty()) return names;
    for (const auto& entry : m_files) {
        const FileItem& file = entry.second;
        if (!file.valid || file.size == 0) continue;
        const size_t slash = file.localPath.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string parent = file.localPath.substr(0, slash + 1);
        if (parent.size() == key.size() && strcasecmp(parent.c_str(), key.c_str()) == 0)
            names.push_back(file.localPath.substr(slash + 1));
    }
    return names;
}

std::vector<std::string> ManifestInfo::ListSubdirectories(const char* directory) const {
    std::vector<std::string> names;
    std::set<std::string> seen;
    const std::string key = DirectoryKey(directory);
    if (key.empty()) return names;
    for (const auto& entry : m_files) {
        const FileItem& file = entry.second;
        if (!file.valid || file.size == 0 || !StartsNoCase(file.localPath, key)) continue;
        const std::string rest = file.localPath.substr(key.size());
        const size_t slash = rest.rfind('/');
        if (slash == std::string::npos) continue;
        // The whole relative path is taken: for "/data/", the file "/data/a/b/x" gives "a/b/". A
        // directory that holds only other directories is therefore not listed itself.
        const std::string sub = rest.substr(0, slash + 1);
        if (seen.insert(sub).second) names.push_back(sub);
    }
    return names;
}

// False means that the function stopped the walk. The record is a temporary that lives for one
// call, and the function must not remove files, since the loop is iterating over m_files.
bool ManifestInfo::ForEachFile(bool (*function)(const FileRecord& record, void* user), void* user) const {
    for (const auto& entry : m_files) {
        if (!entry.second.valid || entry.second.size == 0) continue;
        if (!function(RecordOf(entry.second), user)) return false;
    }
    return true;
}

std::vector<FileRecord> ManifestInfo::GetFileRecords() const {
    std::vector<FileRecord> records;
    for (const auto& entry : m_files)
        if (entry.second.valid && entry.second.size != 0) records.push_back(RecordOf(entry.second));
    return records;
}

std::vector<std::string> ManifestInfo::GetFilePaths() const {
    std::vector<std::string> paths;
    for (const auto& entry : m_files)
        if (entry.second.valid && entry.second.size > 0) paths.push_back(entry.second.localPath);
    return paths;
}

std::string ManifestInfo::GetDigestText() {
    // Built on the first call that finds digests and then reused, so a digest added later shows
    // only once m_digestText has been emptied.
    if (m_digestText.empty()) {
        for (const Hash::MD5Value& digest : m_digests) {
            char text[33];
            Hex::FromDigest(digest.data(), text, sizeof text);
            if (!m_digestText.empty()) m_digestText += ";";
            m_digestText += text;
        }
    }
    return m_digestText;
}

// A group of name, count and active flag follows for each server chosen at least once: rate 500
// and an active server "eu" chosen three times give "b,500,eu,3,1".
std::string ManifestInfo::GetStatusText(int32_t downloadRate) const {
    std::string text = "b," + std::to_string(downloadRate);
    for (const auto& entry : m_serverItems) {
        const ServerItem& server = entry.second;
        const int32_t chosen = server.chosen.load();
        if (chosen <= 0) continue;
        text += "," + server.name + "," + std::to_string(chosen) + "," + (server.active.load() ? "1" : "0");
    }
    return text;
}

std::string ManifestInfo::GetParameter(const std::string& name) const {
    auto found = m_parameters.find(name);
    return found == m_parameters.end() ? std::string() : found->second.value;
}

const FileItem* ManifestInfo::FindFileByName(const std::string& name) const {
    for (const auto& entry : m_files)
        if (entry.second.valid && strcasecmp(entry.second.name.c_str(), name.c_str()) == 0) return &entry.second;
    return nullptr;
}

const TransportItem* ManifestInfo::FindTransport(const std::string& name) const {
    auto found = m_transports.find(name);
    return found == m_transports.end() ? nullptr : &found->second;
}

// A transport and a server path bearing the file's own name are linked here, so they have to be
// added before the file. Without a match the fields copied from item stay, including its transport
// pointer.
void ManifestInfo::AddFile(uint32_t pathId, const FileItem& item) {
    FileItem& stored = m_files.insert_or_assign(pathId, item).first->second;
    auto transport = m_transports.find(item.name);
    if (transport != m_transports.end()) {
        stored.transportName = item.name;
        stored.transport = &transport->second;
    }
    auto serverPath = m_serverPaths.find(item.name);
    if (serverPath != m_serverPaths.end()) {
        stored.pathName = item.name;
        stored.path = serverPath->second.path;
    }
}

void ManifestInfo::AddServer(const ServerItem& item) {
    m_serverItems.erase(item.name);
    m_serverItems.emplace(item.name, item);
    m_servers->AddServer(item.location);
}

void ManifestInfo::AddServerPath(const std::string& name, const std::string& path) {
    ServerPathItem item(name);
    item.path = path;
    m_serverPaths.insert_or_assign(name, item);
}

void ManifestInfo::AddTransport(const std::string& name, const TransportItem& item) {
    // Replacing a transport assigns it in place, so files that already point to it keep a valid
    // pointer and see the new values.
    m_transports.insert_or_assign(name, item);
}

void ManifestInfo::AddParameter(const std::string& name, const std::string& value) {
    ParameterItem item(name);
    item.value = value;
    m_parameters.insert_or_assign(name, item);
}

void ManifestInfo::AddParameter(const std::string& name, int32_t value) { AddParameter(name, std::to_string(value)); }

void ManifestInfo::SetFileTransportName(const char* path, const std::string& name) {
    auto found = m_files.find(GetPathId(path));
    // Only the name changes; the resolved pointer that GetFileTransport returns stays as it was.
    if (found != m_files.end()) found->second.transportName = name;
}

void ManifestInfo::SetFilePath(const char* path, const std::string& name) {
    auto found = m_files.find(GetPathId(path));
    // Both fields are set, as the "path" key does in FileItem; an unknown path changes nothing.
    if (found != m_files.end()) found->second.pathName = found->second.path = name;
}

void ManifestInfo::RemoveFile(uint32_t pathId) { m_files.erase(pathId); }

void ManifestInfo::SetFileValid(uint32_t pathId, bool valid) {
    auto found = m_files.find(pathId);
    if (found != m_files.end()) found->second.valid = valid;
}

// A file is valid only if every server it lists is among the names: {a, b} against {a} makes it
// invalid, and a file that lists none is valid. The flag is worked out anew for each file, so an
// earlier SetFileValid is overwritten.
void ManifestInfo::ApplyServerFilter(const std::vector<std::string>& names) {
    for (auto& entry : m_files) {
        bool valid = true;
        for (const std::string& server : entry.second.validservers)
            valid = valid && std::find(names.begin(), names.end(), server) != names.end();
        entry.second.valid = valid;
    }
}

}  // namespace Streaming
}  // namespace Valdrex
