#include "bootstrapper/crash/permission_repair.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/file/file_access.h"
#include "core/file/file_api.h"
#include "core/file/tree_walk.h"
#include "log/log_source.h"
#include "log/log_statement.h"
#include "platform/trusted_path.h"
#include "platform/user.h"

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
    int level;  // folders entered, against running out of descriptors
    Valdrex::File::RepairRule rule;
    dev_t device;  // the checked path's file system, which the walk never leaves
};

constexpr uint32_t kReadWrite = Valdrex::File::ACCESS_READ | Valdrex::File::ACCESS_WRITE;

// What the run needs of the entry: folders are entered and programs run,
// but a data file is never asked to be executable (the repair would then
// make it so, or fail on it every run).
uint32_t NeededAccess(const struct stat& st) {
    const bool searchable = S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0;
    return searchable ? kReadWrite | Valdrex::File::ACCESS_EXECUTE : kReadWrite;
}
constexpr size_t kPathCapacity = 1024;

// The entry `name` of the open folder `dirfd`, whose path is `full`. Every
// look and change goes through `dirfd` and a handle on the entry itself,
// never through the path (which only the log and the streaming queries
// see), so a link swapped in meanwhile is neither followed nor repaired.
void CheckPermissionsStep(int dirfd, const char* name, const std::string& full, WalkState* state) {
    if (full.size() >= kPathCapacity) return;
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Links, and anything but files and folders, are never touched.
    const bool isDirectory = S_ISDIR(st.st_mode);
    if (!isDirectory && !S_ISREG(st.st_mode)) return;
    // Nothing on another file system is looked at (a mount inside the tree
    // is not the tree's).
    if (st.st_dev != state->device) return;
    const std::string fileName = full.substr(full.find_last_of('/') + 1);
    if (!isDirectory && state->filter(fileName)) return;
    if (!isDirectory && !state->queries.isPhysicalFile(full.c_str())) return;
    if (isDirectory && !state->queries.isPhysicalDirectory(full.c_str())) return;
    const int fd = Valdrex::File::OpenEntry(dirfd, name, st);
    if (fd < 0) return;  // swapped or gone since it was looked at

    hcy::log::LogSource& log = hcy::log::MainSource();
    // A run with administrator rights changes only root's entries; a file
    // with more than one link may be anybody's, linked in, and is never
    // changed. What the rule leaves alone is no failure: the repair could
    // not do better with other rights.
    const bool mayChange = Valdrex::File::RepairMayChange(state->rule, st);
    const uint32_t access = NeededAccess(st);
    const bool needsRepair =
        mayChange && (state->elevated || !Valdrex::File::CheckAccessAt(dirfd, name, fd, access));
    const bool repaired = needsRepair && Valdrex::File::RepairTreePermissionsAt(fd, state->rule) &&
                          Valdrex::File::CheckAccessAt(dirfd, name, fd, access);
    const char* kind = isDirectory ? "folder" : "file";
    if (!mayChange && !isDirectory && st.st_nlink > 1) {
        HCY_LOG(log, hcy::log::LEVEL_WARNING) << "Leaving the permissions of '" << full
                                              << "' alone: the file has more than one link";
    }
    if (repaired) {
        HCY_LOG(log, hcy::log::LEVEL_INFO) << "Successfully repaired the " << kind << " permissions of '" << full << "'";
    } else if (needsRepair) {
        HCY_LOG(log, hcy::log::LEVEL_ERROR) << "Failed to fix the " << kind << " permissions of '" << full << "'";
        state->ok = false;
    }

    if (!isDirectory) {
        Valdrex::File::FileInfo info;
        struct stat now;
        if (!Valdrex::File::GetPathInfo(full.c_str(), &info)) {
            HCY_LOG(log, hcy::log::LEVEL_ERROR) << "Failed to get the file info of '" << full << "'";
        } else if (mayChange && (info.attributes & Valdrex::File::ATTRIBUTE_READ_ONLY) != 0) {
            // A plain writable file: write for the owner, and for the group
            // where the tree is shared, on the file that was looked at.
            const mode_t write = state->rule.rootOnly ? 0200 : 0220;
            if (::fstat(fd, &now) == 0 && Valdrex::File::ChangeModeOf(fd, (now.st_mode & 07777) | write)) {
                HCY_LOG(log, hcy::log::LEVEL_INFO) << "Successfully set the file attributes of '" << full << "'";
            } else {
                HCY_LOG(log, hcy::log::LEVEL_ERROR) << "Failed to set the file attributes of '" << full << "'";
                state->ok = false;
            }
        }
        ::close(fd);
        return;
    }

    const int32_t depth = state->depth;
    if ((depth != 0 || repaired) && state->level < Valdrex::File::kMaxTreeDepth) {
        const int listing = Valdrex::File::OpenListing(fd);
        if (listing >= 0) {
            state->depth = repaired || depth == -1 ? -1 : depth - 1;
            ++state->level;
            const std::string prefix = full.back() == '/' ? full : full + "/";
            Valdrex::File::ForEachEntry(listing, [&](const char* entry) {
                CheckPermissionsStep(listing, entry, prefix + entry, state);
            });
            --state->level;
            state->depth = depth;
            ::close(listing);
        }
    }
    ::close(fd);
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
    std::string full = path;
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    struct stat st;
    if (full.empty() || ::lstat(full.c_str(), &st) != 0) return true;  // nothing there to check
    WalkState state{depth, elevated, true, filter ? filter : PermissionFilter(DefaultPermissionFilter), Queries(), 0,
                    Valdrex::File::RepairRuleOfThisRun(), st.st_dev};
    // A tree that another user owns or may change (a folder made first in
    // the shared folder, say) is neither repaired nor trusted.
    std::string reason;
    if (!Platform::CheckTrustedPath(full, Platform::UserId(), nullptr, &reason)) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_ERROR)
            << "Refusing to repair the permissions of '" << full << "': " << reason;
        return false;
    }
    const size_t slash = full.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
    const std::string name = slash == std::string::npos ? full : (full == "/" ? "." : full.substr(slash + 1));
    const int dirfd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return true;
    CheckPermissionsStep(dirfd, name.c_str(), full, &state);
    ::close(dirfd);
    return state.ok;
}

}  // namespace Bootstrapper
