#include "bootstrapper/crash/permission_repair.h"

#include <strings.h>
#include <sys/stat.h>

#include <mutex>

#include "core/file/file_access.h"
#include "core/file/file_api.h"
#include "log/log_source.h"
#include "log/log_statement.h"

namespace Bootstrapper {
namespace {

bool NotStreaming() { return false; }
bool OnDiskFile(const char* path) { return Valdrex::File::IsRegularFile(path); }
bool OnDiskDirectory(const char* path) { return Valdrex::File::IsDirectory(path); }

std::mutex g_queriesMutex;
PermissionStreamingQueries g_queries{NotStreaming, OnDiskFile, OnDiskDirectory};

PermissionStreamingQueries Queries() {
    std::lock_guard<std::mutex> lock(g_queriesMutex);
    return g_queries;
}

struct WalkState {
    int32_t depth;
    bool elevated;
    bool ok;
    PermissionFilter filter;
    PermissionStreamingQueries queries;
};

constexpr uint32_t kFullAccess = Valdrex::File::ACCESS_READ | Valdrex::File::ACCESS_WRITE | Valdrex::File::ACCESS_EXECUTE;

bool RepairAndRecheck(const std::string& path) {
    return Valdrex::File::RepairTreePermissions(path.c_str()) && Valdrex::File::CheckAccess(path.c_str(), kFullAccess);
}

bool Step(const std::string& directory, const std::string& name, WalkState* state, bool isDirectory);

bool StepCallback(const Valdrex::File::EnumerateEntry* entry) {
    Step(entry->directory != nullptr ? entry->directory : "", entry->name != nullptr ? entry->name : "",
         static_cast<WalkState*>(entry->userData), entry->isDirectory != 0);
    return true;  // one failure never stops the check of the others
}

bool Step(const std::string& directory, const std::string& name, WalkState* state, bool isDirectory) {
    std::string full = name.empty() ? directory : (directory.empty() || directory.back() == '/' ? directory : directory + "/") + name;
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    if (full.size() >= 1024) return true;

    struct stat link;
    if (::lstat(full.c_str(), &link) != 0 || S_ISLNK(link.st_mode)) return true;
    const std::string fileName = full.substr(full.find_last_of('/') + 1);
    if (!isDirectory && state->filter(fileName)) return true;
    if (!isDirectory && !state->queries.isPhysicalFile(full.c_str())) return true;
    if (isDirectory && !state->queries.isPhysicalDirectory(full.c_str())) return true;

    hcy::log::LogSource& log = hcy::log::MainSource();
    if (!isDirectory) {
        if (state->elevated || !Valdrex::File::CheckAccess(full.c_str(), kFullAccess)) {
            if (RepairAndRecheck(full)) {
                HCY_LOG(log, hcy::log::LEVEL_INFO) << "Successfully repaired the file permissions of '" << full << "'";
            } else {
                HCY_LOG(log, hcy::log::LEVEL_ERROR) << "Failed to fix the file permissions of '" << full << "'";
                state->ok = false;
            }
        }
        Valdrex::File::FileInfo info;
        if (!Valdrex::File::GetPathInfo(full.c_str(), &info)) {
            HCY_LOG(log, hcy::log::LEVEL_ERROR) << "Failed to get the file info of '" << full << "'";
        } else if ((info.attributes & Valdrex::File::ATTRIBUTE_READ_ONLY) != 0) {
            if (Valdrex::File::SetPermissions(full.c_str(), Valdrex::File::ATTRIBUTE_FILE)) {
                HCY_LOG(log, hcy::log::LEVEL_INFO) << "Successfully set the file attributes of '" << full << "'";
            } else {
                HCY_LOG(log, hcy::log::LEVEL_ERROR) << "Failed to set the file attributes of '" << full << "'";
                state->ok = false;
            }
        }
        return true;
    }

    bool repaired = false;
    if (state->elevated || !Valdrex::File::CheckAccess(full.c_str(), kFullAccess)) {
        if (RepairAndRecheck(full)) {
            HCY_LOG(log, hcy::log::LEVEL_INFO) << "Successfully repaired the folder permissions of '" << full << "'";
            repaired = true;
        } else {
            HCY_LOG(log, hcy::log::LEVEL_ERROR) << "Failed to fix the folder permissions of '" << full << "'";
            state->ok = false;
        }
    }
    const int32_t depth = state->depth;
    if (depth == 0 && !repaired) return true;
    state->depth = repaired || depth == -1 ? -1 : depth - 1;
    Valdrex::File::EnumerateDirectory(full.c_str(), state, StepCallback, true);
    state->depth = depth;
    return true;
}

}  // namespace

void SetPermissionStreamingQueries(const PermissionStreamingQueries& queries) {
    std::lock_guard<std::mutex> lock(g_queriesMutex);
    g_queries.isStreamingInitialized = queries.isStreamingInitialized ? queries.isStreamingInitialized : NotStreaming;
    g_queries.isPhysicalFile = queries.isPhysicalFile ? queries.isPhysicalFile : OnDiskFile;
    g_queries.isPhysicalDirectory = queries.isPhysicalDirectory ? queries.isPhysicalDirectory : OnDiskDirectory;
}

bool DefaultPermissionFilter(const std::string& name) {
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    const char* extension = name.c_str() + dot + 1;
    if (::strcasecmp(extension, "DS_Store") == 0 || ::strcasecmp(extension, "log") == 0) return true;
    return ::strcasecmp(extension, "lock") == 0 && Queries().isStreamingInitialized();
}

bool CheckAndRepairPermissions(const std::string& path, int32_t depth, bool elevated, const PermissionFilter& filter) {
    WalkState state{depth, elevated, true, filter ? filter : PermissionFilter(DefaultPermissionFilter), Queries()};
    Step(path, "", &state, Valdrex::File::IsDirectory(path.c_str()));
    return state.ok;
}

}  // namespace Bootstrapper
