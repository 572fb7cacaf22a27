// The manifest's data, the parser of one manifest text, reference
// resolution and the cache file's written form.
#include "streaming/manifest/manifest_info.h"

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/path.h"
#include "core/util/run_control.h"
#include "streaming/layer/path_id.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace Valdrex {
namespace Streaming {

using namespace Manifests;

namespace {

constexpr uint32_t kPathCapacity = 1024;
constexpr char kBlanks[] = " \t\r\n";

bool Is(const std::string& key, const char* name) { return strcasecmp(key.c_str(), name) == 0; }

// strchr also matches the terminator of kBlanks, so a NUL byte at either end is stripped like a
// blank.
std::string Strip(const char* begin, const char* end) {
    while (begin < end && std::strchr(kBlanks, *begin)) ++begin;
    while (end > begin && std::strchr(kBlanks, end[-1])) --end;
    return std::string(begin, end);
}

void Record(const std::string& message) { RecordError(0, message.c_str(), kManifestErrorSource); }

// Gives the full path with forward slashes, or an empty string when the path does not fit or
// cannot be resolved; CreateItem then derives the id from the bare name.
std::string LocalPathOf(const std::string& base, const std::string& name) {
    char joined[kPathCapacity];
    char full[kPathCapacity];
    // The 2 leaves room for a separator and the terminator: a base of 1000 characters takes a name
    // of 22, but not one of 23.
    if (base.size() + name.size() + 2 > sizeof joined) return {};
    File::Join(joined, sizeof joined, base.c_str(), name.c_str());
    if (!File::GetFullPath(joined, full, sizeof full, false)) return {};
    for (char* c = full; *c; ++c)
        if (*c == '\\') *c = '/';
    return full;
}

std::mutex g_instanceMutex;
ManifestInfo* g_instance = nullptr;

}  // namespace

int32_t ManifestRandomNumberGenerator::Next(int32_t n) const {
    // Also keeps the modulo below from dividing by zero.
    if (n <= 0) return 0;
    return RunControl::Random() % n;
}

// Checks the name component by component, with both slashes as separators: "a/b" passes, while
// "a/../b" fails at its second part and "a/" at the empty part after the slash.
bool IsSafeItemName(const std::string& name) {
    // An embedded NUL is refused because later steps pass the name on as a C string, which would
    // end there.
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    if (name[0] == '/' || name[0] == '\\') return false;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find_first_of("/\\", start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

ManifestInfo::ManifestInfo() : m_servers(new URL::ServerList), m_download(new System_Streaming::HttpCallback) {
    // This count is given back by the destructor, so another holder of the list may outlive the
    // manifest.
    m_servers->AddRef();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

ManifestInfo::~ManifestInfo() { m_servers->Release(); }

// The mutex covers only the creation and the read of the pointer, not the caller's later use of
// the instance.
ManifestInfo* GetManifestInfo() {
    std::lock_guard<std::mutex> hold(g_instanceMutex);
    if (!g_instance) g_instance = new ManifestInfo;
    return g_instance;
}

// Pointers handed out earlier dangle after this; the next GetManifestInfo makes a new, empty
// instance.
void FreeManifestInfo() {
    std::lock_guard<std::mutex> hold(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

// Invalidates item pointers held by callers. The server list, the base directory, the offline mark
// and the download's cancel flag are kept.
void ManifestInfo::Clear() {
    m_version = 0;
    m_serverItems.clear();
    m_timeslots.clear();
    m_serverPaths.clear();
    m_parameters.clear();
    m_transports.clear();
    m_files.clear();
    m_digests.clear();
    m_digestText.clear();
    m_download->Reset();
    m_download->SetTimeoutMs(System_Streaming::HttpCallback::kDefaultTimeoutMs);
}

void ManifestInfo::CancelManifestDownload() { m_download->cancel = true; }

ManifestItem* ManifestInfo::CreateItem(const std::string& tag, const std::string& name) {
    if (Is(tag, "file")) {
        if (!IsSafeItemName(name)) {
            Record("ManifestInfo::ReadDirectFileFromBuffer - Refused file name - " + name);
            return nullptr;
        }
        FileItem item(name);
        item.localPath = LocalPathOf(m_baseDirectory, name);
        // The id comes from the resolved path where there is one, so two spellings that resolve to
        // the same path share an entry and the later one replaces the earlier.
        const uint32_t id = GetPathId(item.localPath.empty() ? name.c_str() : item.localPath.c_str());
        if (id == 0) {
            Record("ManifestInfo::ReadDirectFileFromBuffer - Refused file name - " + name);
            return nullptr;
        }
        auto stored = m_files.insert_or_assign(id, std::move(item));
        return &stored.first->second;
    }
    if (Is(tag, "server")) {
        // Replaced in place, as every other kind is: the reading of an
        // outer manifest may still point at the item an include replaces.
        ServerItem& server = m_serverItems.insert_or_assign(name, ServerItem(name)).first->second;
        // Marks a server that was named by a downloaded text, directly or through its includes.
        server.networkOnly = InRemoteText();
        return &server;
    }
    if (Is(tag, "serverpath")) return &m_serverPaths.insert_or_assign(name, ServerPathItem(name)).first->second;
    if (Is(tag, "timeslot")) return &m_timeslots.insert_or_assign(name, TimeslotItem(name)).first->second;
    if (Is(tag, "transport")) return &m_transports.insert_or_assign(name, TransportItem(name)).first->second;
    if (Is(tag, "parameter")) return &m_parameters.insert_or_assign(name, ParameterItem(name)).first->second;
    return nullptr;
}

// Parses one text into the maps and calls itself through ReadIncluded for includes. On failure the
// items read so far stay, so the caller has to clear them if it wants none.
bool ManifestInfo::ReadDirectFileFromBuffer(const char* text, size_t length) {
    if (!text) return false;
    // Taken before the checks, so a text that is refused later still leaves its digest; the digest
    // text is emptied because the list it describes has grown.
    m_digests.push_back(Hash::MD5Digest(text, length));
    m_digestText.clear();
    if (length > static_cast<size_t>(kMaxManifestBytes)) {
        Record("ManifestInfo::ReadDirectFileFromBuffer - Manifest too large");
        return false;
    }
    // Parsing stops at the first NUL, though the digest above covers the full length.
    const char* end = static_cast<const char*>(std::memchr(text, '\0', length));
    if (!end) end = text + length;

    // Local to this text: an include works with its own current item, and when it returns the
    // outer item goes on receiving keys.
    ManifestItem* current = nullptr;
    for (const char* line = text; line < end;) {
        const char* lineEnd = line;
        while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
        // Skips a whole run of line breaks, so CR LF pairs and empty lines need no case of their
        // own.
        const char* next = lineEnd;
        while (next < end && (*next == '\r' || *next == '\n')) ++next;
        const char* firstEqual = static_cast<const char*>(std::memchr(line, '=', lineEnd - line));
        if (!firstEqual) {
            if (!Strip(line, lineEnd).empty()) {
                Record("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
                return false;
            }
            line = next;
            continue;
        }
        // A line "a=b=c" therefore gives the key "a" and the value "c"; the middle part is
        // dropped.
        const char* lastEqual = firstEqual;
        for (const char* c = firstEqual; c < lineEnd; ++c)
            if (*c == '=') lastEqual = c;
        const std::string key = Strip(line, firstEqual);
        const std::string value = Strip(lastEqual + 1, lineEnd);
        line = next;

        if (Is(key, "version")) {
            m_version = ParseInt32(value);
            // Version 1 ends the reading as a failure, and the lines after it are not looked at.
            if (m_version == 1) return false;
            continue;
        }
        if (Is(key, "manifest")) {
            const bool url = strncasecmp(value.c_str(), "http://", 7) == 0;
            bool ok;
            if (!url && InRemoteText()) {
                Record("ManifestInfo::ReadDirectFileFromBuffer - A downloaded manifest names a local file - " + value);
                ok = false;
            } else {
                ok = ReadIncluded(IncludeKey(value), url, value, false);
            }
            if (!ok) {
                Record("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
                return false;
            }
            continue;
        }
        if (Is(key, "manifest_partial")) {
            // The prefix keeps this key apart from the path and URL keys, so a circle is detected
            // only among partial includes of the same value. Passing true for remote bars local
            // includes beneath it.
            if (!ReadIncluded("partial:" + value, true, value, true)) {
                Record("ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
                return false;
            }
            continue;
        }
        // The current item is offered the key first; only a key it declines is tried as a tag. An
        // unknown tag leaves no current item, so the keys after it are tried as tags too, until
        // one opens an item. This is recorded but does not fail the text.
        if (current && current->ParseKey(key, value)) continue;
        current = CreateItem(key, value);
        // A refused file name has recorded why; its keys fail like these.
        if (!current && !Is(key, "file")) Record("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
    }
    return true;
}

// Local paths are made full so that different spellings of one file are recognised as a circle;
// URLs are compared as written.
std::string ManifestInfo::IncludeKey(const std::string& pathOrUrl) {
    if (strncasecmp(pathOrUrl.c_str(), "http://", 7) == 0) return "url:" + pathOrUrl;
    char full[kPathCapacity];
    if (File::GetFullPath(pathOrUrl.c_str(), full, sizeof full, false)) return full;
    return pathOrUrl;
}

// Looking at the innermost text is enough, because ReadIncluded hands the remote mark down to
// nested includes.
bool ManifestInfo::InRemoteText() const { return !m_includes.empty() && m_includes.back().remote; }

bool ManifestInfo::ReadIncluded(const std::string& key, bool remote, const std::string& value, bool partial) {
    // Counted before the push: with 16 texts already open, the next one is refused.
    if (static_cast<int>(m_includes.size()) >= kMaxIncludeDepth) {
        Record("ManifestInfo::ReadDirectFileFromBuffer - Manifests nested too deeply - " + value);
        return false;
    }
    for (const Include& include : m_includes) {
        if (!include.key.empty() && include.key == key) {
            Record("ManifestInfo::ReadDirectFileFromBuffer - Manifest includes itself - " + value);
            return false;
        }
    }
    // The mark is inherited, so nothing below a downloaded text can count as local again.
    m_includes.push_back({key, remote || InRemoteText()});
    bool ok;
    if (m_includeSource) {
        std::string text;
        ok = m_includeSource(value, &text) && ReadDirectFileFromBuffer(text.data(), text.size());
    } else {
        ok = partial ? ReadPartial(value) : ReadManifest(value);
    }
    // Reached after a failed read as well, so the stack again matches the texts still being read.
    m_includes.pop_back();
    return ok;
}

// Runs while the outer text is still being parsed, before ResolveReferences fills the server list,
// so it fills an empty list from the servers read so far. Servers named further down do not count
// for this include. With no server at all, the value is first tried as a URL of its own.
bool ManifestInfo::ReadPartial(const std::string& value) {
    if (m_servers->IsEmpty())
        for (const auto& entry : m_serverItems)
            if (!entry.second.location.empty()) m_servers->AddServer(entry.second.location);
    if (m_servers->IsEmpty() && ReadManifestUrl(value)) return true;
    return ReadIndirectFile(m_servers, value);
}

// Must run after the whole text is read, since an item may name another that is defined later. A
// missing reference does not stop the loops, so one call records them all.
bool ManifestInfo::ResolveReferences() {
    bool ok = true;
    // A refused server has no location, and no server list entry either.
    for (const auto& entry : m_serverItems)
        if (!entry.second.location.empty()) m_servers->AddServer(entry.second.location);
    for (auto& entry : m_files) {
        FileItem& file = entry.second;
        // A file of size 0 is left out, so a missing server path or transport is no error for it.
        if (file.size == 0) continue;
        if (!file.pathName.empty()) {
            auto found = m_serverPaths.find(file.pathName);
            if (found == m_serverPaths.end()) {
                Record("ManifestInfo::ResolveReferences - Missing server path - " + file.pathName);
                ok = false;
            } else {
                file.path = found->second.path;
            }
        }
        // Cleared first, so a repeated call leaves no pointer to an earlier transport. The pointer
        // set below aims into m_transports and lasts as long as that entry.
        file.transport = nullptr;
        if (!file.transportName.empty()) {
            auto found = m_transports.find(file.transportName);
            if (found != m_transports.end()) {
                file.transport = &found->second;
            } else if (m_version > 1) {
                Record("ManifestInfo::ResolveReferences - Missing transport - " + file.transportName);
                ok = false;
            }
        }
    }
    for (auto& entry : m_serverItems) {
        ServerItem& server = entry.second;
        // Has to come before the loop, or it would undo the slots applied there.
        server.ResetSchedule();
        for (const std::string& id : server.timeslotIds) {
            auto found = m_timeslots.find(id);
            if (found == m_timeslots.end()) {
                Record("ManifestInfo::ResolveReferences - Missing time slot - " + id);
                ok = false;
                continue;
            }
            server.ApplyTimeslot(found->second.start, found->second.end, found->second.usage);
        }
    }
    return ok;
}

// Included manifests appear here as their merged items, not as include lines, so the text can be
// read back without fetching them.
std::string ManifestInfo::WrittenText() const {
    std::string out = "version=" + std::to_string(m_version) + "\r\n";
    for (const auto& entry : m_transports) entry.second.Write(&out);
    for (const auto& entry : m_serverItems) entry.second.Write(&out);
    for (const auto& entry : m_serverPaths) entry.second.Write(&out);
    for (const auto& entry : m_files) entry.second.Write(&out);
    return out;
}

bool ManifestInfo::Write(const char* path) const {
    File::FileHandle* handle = nullptr;
    if (!path || !File::Open(path, File::OPEN_READ | File::OPEN_WRITE | File::OPEN_CREATE_ALWAYS, &handle))
        return false;
    const std::string text = WrittenText();
    bool ok = true;
    for (size_t at = 0; ok && at < text.size();) {
        // Offers at most 1 MiB at a time and advances by the count the call leaves: 2.5 MiB takes
        // three full writes of 1, 1 and 0.5 MiB. A count of 0 is a failure, as the loop would
        // otherwise never end.
        uint32_t count = static_cast<uint32_t>(std::min<size_t>(text.size() - at, 1u << 20));
        ok = File::WriteAtPosition(handle, text.data() + at, &count) && count > 0;
        at += count;
    }
    File::Close(handle);
    return ok;
}

}  // namespace Streaming
}  // namespace Valdrex
