/*
 * Hands out ids through two maps: the raw spelling is tried first, and on a miss the normalised
 * path decides the id, which is then cached under the raw spelling. The mutex stays held while a
 * path is normalised, so two threads cannot number one path twice.
 */
#include "streaming/layer/path_id.h"

#include "core/file/file_api.h"
#include "core/file/path.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace Valdrex {
namespace Streaming {
namespace {

constexpr uint32_t kPathCapacity = 1024;

struct PathIds {
    std::mutex mutex;
    std::map<std::string, uint32_t> raw;
    std::map<std::string, uint32_t> normalised;
    uint32_t counter = 0;
};

PathIds& Ids() {
    static PathIds* ids = new PathIds;  // used until the process ends
    return *ids;
}

bool Normalise(const char* path, std::string* out) {
    char separators[kPathCapacity];
    char full[kPathCapacity];
    // A cut path would share the id of another one.
    if (std::strlen(path) >= sizeof separators) return false;
    if (!File::NormalizeSeparators(path, separators, sizeof separators)) return false;
    if (!File::GetFullPath(separators, full, sizeof full, false)) return false;
    File::StripTrailingSeparator(full);
    for (char* c = full; *c; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    *out = full;
    return true;
}

}  // namespace

uint32_t GetPathId(const char* path) {
    if (!path) return 0;
    PathIds& ids = Ids();
    std::lock_guard<std::mutex> hold(ids.mutex);
    auto raw = ids.raw.find(path);
    if (raw != ids.raw.end() && raw->second != 0) return raw->second;
    std::string normalised;
    if (!Normalise(path, &normalised)) return 0;
    // The lookup inserts 0 for a new path, which marks it as not yet numbered. If "C:/Data/A" is
    // the first path it gets 1, and "c:\data\a" later finds that 1 and adds only a raw entry.
    uint32_t& id = ids.normalised[normalised];
    if (id == 0) id = ++ids.counter;
    ids.raw[path] = id;
    return id;
}

// A path asked for again after this gets a new id, so ids kept from before no longer match it.
void ResetStreamingPathIds() {
    PathIds& ids = Ids();
    std::lock_guard<std::mutex> hold(ids.mutex);
    ids.raw.clear();
    ids.normalised.clear();
}

}  // namespace Streaming
}  // namespace Valdrex
