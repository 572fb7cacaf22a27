// The one process-wide manifest: everything read from one or more text
// manifests (files, servers, server paths, time slots, transports,
// parameters), the server list of its servers and the digests of the texts
// it was read from. The streaming layer and the storage ask it where a file
// lives, how its remote copy is split and checked, which server to use now
// and whether a failing server may be switched off.
//
// The text format: lines of key=value (key before the first "=", value
// after the last, blanks stripped, keys without case). "version",
// "manifest" (an include, read at once) and "manifest_partial" (an include
// on the manifest's own servers) are recognised anywhere; other keys feed
// the current item or open a new one by its tag. Includes nest at most
// kMaxIncludeDepth deep, never in a circle, and a downloaded manifest
// includes URLs only. File names must stay inside the base directory.
//
// After a successful load the merged manifest is written to the cache file;
// when the manifest cannot be loaded the cache file is read instead and the
// manifest is marked offline.
//
// Thread safety: loaded on one thread before any other uses it; then the
// queries run on any streaming thread, and only the servers' chosen counts
// and active flags change (atomically).
#pragma once

#include "core/error/error.h"

#include "core/hash/md5.h"
#include "core/url/server_list.h"
#include "streaming/manifest/manifest_http_callback.h"
#include "streaming/manifest/manifest_items.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Valdrex {
namespace Streaming {

// Component numbers of the manifest's and the transport's error records.
constexpr int32_t kManifestErrorSource = ERROR_SOURCE_MANIFEST;
constexpr int32_t kDownloadErrorSource = ERROR_SOURCE_DOWNLOAD;

class ManifestRandomNumberGenerator {
public:
    // rand() modulo n through the run-control seam; 0 for n of 0 or less.
    int32_t Next(int32_t n) const;
};

// What ForEachFile and GetFileRecords give of a file entry.
struct FileRecord {
    std::string localPath;
    std::string remotePath;
    int32_t flags;
    int64_t size;
};

class ManifestInfo {
public:
    static constexpr int kMaxIncludeDepth = 16;
    static constexpr int64_t kMaxManifestBytes = 64LL << 20;

    ManifestInfo();
    ~ManifestInfo();
    ManifestInfo(const ManifestInfo&) = delete;
    ManifestInfo& operator=(const ManifestInfo&) = delete;

    // Loading and writing.
    bool Load(const char* pathOrUrl, const char* baseDirectory, bool fromCache);
    bool ReadManifest(const std::string& pathOrUrl);
    bool ReadManifestUrl(const std::string& url);
    bool ReadDirectFile(const std::string& path);
    bool ReadDirectFileFromBuffer(const char* text, size_t length);
    bool ReadIndirectFile(URL::ServerList* list, const std::string& path);
    bool ResolveReferences();
    bool Write(const char* path) const;
    std::string WrittenText() const;
    void Clear();
    void CancelManifestDownload();
    // The stored item for a tag ("file", "server", ...), fresh with its
    // defaults; null for another tag or a refused file name.
    Manifests::ManifestItem* CreateItem(const std::string& tag, const std::string& name);

    // Queries.
    const Manifests::FileItem* GetFileEntry(uint32_t pathId) const;
    const Manifests::FileItem* GetInvalidFileEntry(uint32_t pathId) const;
    std::string GetRemoteUrl(uint32_t pathId);
    std::string ChooseServer(const std::vector<std::string>& names);
    const Manifests::TransportItem* GetFileTransport(uint32_t pathId) const;
    int32_t GetMaxRetry(const std::string& url, uint32_t pathId) const;
    void DeactivateServer(const std::string& url, uint32_t pathId);
    std::vector<std::string> ListDirectoryFiles(const char* directory) const;
    std::vector<std::string> ListSubdirectories(const char* directory) const;
    bool ForEachFile(bool (*function)(const FileRecord& record, void* user), void* user) const;
    std::vector<FileRecord> GetFileRecords() const;
    std::vector<std::string> GetFilePaths() const;
    std::string GetDigestText();
    // "b,<rate>" then ",name,chosen,active" for every server chosen so far.
    std::string GetStatusText(int32_t downloadRate) const;
    std::string GetParameter(const std::string& name) const;
    const Manifests::FileItem* FindFileByName(const std::string& name) const;
    const Manifests::TransportItem* FindTransport(const std::string& name) const;

    // Changes.
    void AddFile(uint32_t pathId, const Manifests::FileItem& item);
    void AddServer(const Manifests::ServerItem& item);
    void AddServerPath(const std::string& name, const std::string& path);
    void AddTransport(const std::string& name, const Manifests::TransportItem& item);
    void AddParameter(const std::string& name, const std::string& value);
    void AddParameter(const std::string& name, int32_t value);
    void SetFileTransportName(const char* path, const std::string& name);
    void SetFilePath(const char* path, const std::string& name);
    void RemoveFile(uint32_t pathId);
    void SetFileValid(uint32_t pathId, bool valid);
    void ApplyServerFilter(const std::vector<std::string>& names);

    int32_t Version() const { return m_version; }
    bool Offline() const { return m_offline; }
    URL::ServerList* Servers() const { return m_servers; }
    const std::string& BaseDirectory() const { return m_baseDirectory; }
    // The directory that file names are relative to (Load sets it too).
    void SetBaseDirectory(const std::string& directory) { m_baseDirectory = directory; }
    const std::vector<Hash::MD5Value>& Digests() const { return m_digests; }
    const std::map<uint32_t, Manifests::FileItem>& Files() const { return m_files; }
    const std::map<std::string, Manifests::ServerItem>& ServerItems() const { return m_serverItems; }
    std::map<std::string, Manifests::ServerItem>& ServerItems() { return m_serverItems; }
    System_Streaming::HttpCallback& DownloadCallback() { return *m_download; }
    // Tests and the fuzzer: the text of every included manifest ("manifest"
    // and "manifest_partial" values, path or URL, as written) comes from
    // `source` instead of the disk or a server; false: not there. Null
    // restores reading and downloading.
    using IncludeSource = std::function<bool(const std::string& value, std::string* text)>;
    void SetIncludeSource(IncludeSource source) { m_includeSource = std::move(source); }

private:
    struct Include {
        std::string key;  // the text's full path or "url:" and its URL; empty: none
        bool remote;
    };
    // Reads one included manifest under `key`, refusing a circle or a
    // nesting too deep.
    bool ReadIncluded(const std::string& key, bool remote, const std::string& value, bool partial);
    bool ReadPartial(const std::string& value);
    bool InRemoteText() const;
    static std::string IncludeKey(const std::string& pathOrUrl);

    int32_t m_version = 0;
    std::map<std::string, Manifests::ServerItem> m_serverItems;
    std::map<std::string, Manifests::TimeslotItem> m_timeslots;
    std::map<std::string, Manifests::ServerPathItem> m_serverPaths;
    std::map<std::string, Manifests::ParameterItem> m_parameters;
    std::map<std::string, Manifests::TransportItem> m_transports;
    std::map<uint32_t, Manifests::FileItem> m_files;
    std::vector<Hash::MD5Value> m_digests;
    std::string m_digestText;
    bool m_offline = false;
    URL::ServerList* m_servers;  // counted
    std::string m_baseDirectory;
    ManifestRandomNumberGenerator m_random;
    std::unique_ptr<System_Streaming::HttpCallback> m_download;
    std::vector<Include> m_includes;  // the texts being read, outermost first
    IncludeSource m_includeSource;
};

// The instance, made on first use; FreeManifestInfo destroys it.
ManifestInfo* GetManifestInfo();
void FreeManifestInfo();

// The global instance's answers, for embedding code (the status text,
// which needs the download rate, is GetStreamingStatusText of the API).
bool ForEachStreamedFile(bool (*function)(const FileRecord& record, void* user), void* user);
std::vector<FileRecord> GetStreamedFileRecords();
std::vector<std::string> GetStreamedFilePaths();
std::vector<std::string> ListStreamedDirectoryFiles(const char* directory);
std::vector<std::string> ListStreamedSubdirectories(const char* directory);
std::string GetManifestDigests();

// Loads the manifest (a path or an "http://" URL) into the instance; on
// failure clears it and reads the cache file instead (marking it offline),
// on success writes the cache file. A null manifest succeeds.
bool LoadManifest(const char* manifest, const char* baseDirectory, const char* cachePath);

// Whether a downloaded manifest's contents match the MD5 written after the
// last "-" of its name; a name without one passes with a warning.
bool ValidateMD5(const std::string& name, const char* data, size_t length);

// Whether a manifest file name stays inside the base directory: not empty,
// not absolute, no empty, "." or ".." component ("\" separates too).
bool IsSafeItemName(const std::string& name);

}  // namespace Streaming
}  // namespace Valdrex
