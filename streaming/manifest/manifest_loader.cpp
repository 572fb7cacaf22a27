// Loading a manifest: from disk, from a URL over a one-server list, or over
// the manifest's own servers, with the MD5 check of downloaded texts, and
// the fall-back to the cache file.
#include "streaming/manifest/manifest_info.h"

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/hash/hash_hex.h"
#include "core/url/url_source.h"
#include "core/util/run_control.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Valdrex {
namespace Streaming {
namespace {

constexpr int kDownloadTries = 10;
constexpr uint32_t kFailoverWaitMs = 1000;
// Doubles after each failed try, so the nine pauses between ten tries add up to 51.1 seconds.
constexpr uint32_t kFirstPauseMs = 100;

void Record(int32_t code, const std::string& message, int32_t source = kManifestErrorSource) {
    RecordError(code, message.c_str(), source);
}

}  // namespace

// Compares the MD5 of the data with the 32 hex digits after the last dash in the name's last path
// part; whatever follows those digits, such as an extension, is ignored. A name with fewer
// characters after the dash, such as "a-b.txt", only logs a warning and passes.
bool ValidateMD5(const std::string& name, const char* data, size_t length) {
    const size_t slash = name.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dash = last.rfind('-');
    if (dash == std::string::npos || last.size() - dash - 1 < 32) {
        Record(0, "ValidateMD5 - Warning, failed to find MD5 from " + name);
        return true;
    }
    uint8_t expected[16];
    if (Hex::ToDigest(expected, last.c_str() + dash + 1, 32) == nullptr) return false;
    const Hash::MD5Value actual = Hash::MD5Digest(data, length);
    return std::memcmp(expected, actual.data(), 16) == 0;
}

// A null manifest counts as success and loads nothing. The cache is written only after a good load
// and read only after a failed one, so a failed load does not overwrite the last good text.
bool LoadManifest(const char* manifest, const char* baseDirectory, const char* cachePath) {
    ManifestInfo* info = GetManifestInfo();
    if (!manifest) return true;
    if (info->Load(manifest, baseDirectory, false)) {
        if (cachePath) info->Write(cachePath);
        return true;
    }
    // The cache text is read into the same object, so what the failed load left there has to go
    // first.
    info->Clear();
    if (!cachePath) return false;
    return info->Load(cachePath, baseDirectory, true);
}

bool ManifestInfo::Load(const char* pathOrUrl, const char* baseDirectory, bool fromCache) {
    if (!pathOrUrl) return false;
    if (baseDirectory) m_baseDirectory = baseDirectory;
    const std::string top = pathOrUrl;
    m_includes.assign(1, Include{IncludeKey(top), false});
    bool ok = ReadManifest(top);
    m_includes.clear();
    // ResolveReferences stands first so that it runs even after a failed read; with ok in front,
    // && would skip it.
    ok = ResolveReferences() && ok;
    if (ok && fromCache) m_offline = true;
    return ok;
}

bool ManifestInfo::ReadManifest(const std::string& pathOrUrl) {
    if (strncasecmp(pathOrUrl.c_str(), "http://", 7) == 0) return ReadManifestUrl(pathOrUrl);
    return ReadDirectFile(pathOrUrl);
}

bool ManifestInfo::ReadManifestUrl(const std::string& url) {
    // The URL's folder becomes the one server, its last part the file.
    const URL::UrlSource source(url);
    // The text is a download whatever names it: its includes are URLs only.
    m_includes.push_back({std::string(), true});
    const bool ok = ReadIndirectFile(source.Servers(), source.FileName());
    // Has to match the push above on success and failure alike, or later includes would still be
    // treated as part of this download.
    m_includes.pop_back();
    return ok;
}

bool ManifestInfo::ReadDirectFile(const std::string& path) {
    File::FileHandle* handle = nullptr;
    char* text = nullptr;
    int64_t length = 0;
    bool loaded = File::Open(path.c_str(), File::OPEN_READ | File::OPEN_EXISTING, &handle);
    if (loaded) {
        File::FileInfo info{};
        // The size is tested before ReadAll, so an oversized file is not read into memory, and the
        // handle is closed whichever of these steps failed.
        loaded = File::GetInfo(handle, &info) && info.size <= kMaxManifestBytes &&
                 File::ReadAll(handle, &text, &length);
        File::Close(handle);
    }
    if (!loaded) {
        Record(0, "Manifests::ReadDirectFile - LoadFile failed");
        return false;
    }
    const bool ok = ReadDirectFileFromBuffer(text, static_cast<size_t>(length));
    std::free(text);
    if (!ok) Record(0, "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return ok;
}

bool ManifestInfo::ReadIndirectFile(URL::ServerList* list, const std::string& path) {
    System_Streaming::HttpCallback& callback = *m_download;
    // Tested before Reset, so a cancellation already requested ends the call without a try.
    if (callback.cancel) return false;
    callback.Reset();
    callback.SetTimeoutMs(System_Streaming::HttpCallback::kDefaultTimeoutMs);
    uint32_t pause = kFirstPauseMs;
    for (int attempt = 0; attempt < kDownloadTries; ++attempt) {
        if (RunControl::QuitRequested()) break;
        const bool started = URL::ServerList::Download(list, path, &callback, kFailoverWaitMs);
        if (started) {
            if (callback.cancel) {
                Record(0, "FileManifest::ReadIndirectFile - DownloadURL canceled");
                return false;
            }
            if (callback.status != URL::DOWNLOAD_SUCCESS) {
                char message[1200];
                std::snprintf(message, sizeof message, "%s - HTTP Download failed for %s. Error Code: %d",
                              "ReadIndirectFile", path.c_str(), static_cast<int>(callback.status));
                Record(callback.status, message, kDownloadErrorSource);
            } else if (ValidateMD5(path, callback.body.data(), callback.body.size())) {
                // Copied because callback is the shared m_download, which a nested read through
                // this method would reset while the text is still being parsed. A parse failure is
                // returned at once, whereas an MD5 mismatch leads to another try.
                const std::string body = callback.body;
                return ReadDirectFileFromBuffer(body.data(), body.size());
            } else {
                Record(0, "ReadIndirectFile - MD5 validation failed for " + path);
            }
        }
        if (attempt + 1 == kDownloadTries) break;
        // The next try starts with an empty body and count. Reset is not called again in the loop,
        // so a timeout doubled below lasts for the remaining tries.
        callback.body.clear();
        callback.received = 0;
        if (callback.status == URL::DOWNLOAD_TIMED_OUT) callback.SetTimeoutMs(callback.timeoutMs * 2);
        RunControl::SleepMs(pause);
        pause *= 2;
    }
    // The last transfer may have succeeded and still failed the MD5 check; then there is no error
    // code to report.
    if (callback.status != URL::DOWNLOAD_SUCCESS)
        Record(callback.status, "FileManifest::ReadIndirectFile - DownloadURL failed - " + path);
    else
        Record(0, "FileManifest::ReadIndirectFile - DownloadURL failed with no error");
    return false;
}

}  // namespace Streaming
}  // namespace Valdrex
