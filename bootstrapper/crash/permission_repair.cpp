#include "bootstrapper/crash/permission_repair.h"

#include <errno.h>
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
    // A run with administrator rights keeps the tree's kind on every entry
    // it visits, whatever access it has itself.
    bool enforce;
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
    // Links, and anything but files and folders, are never touched, but
    // for what another user left in root's tree (a socket of their agent):
    // every entry of root's tree is root's.
    const bool isDirectory = S_ISDIR(st.st_mode);
    if (!isDirectory && !S_ISREG(st.st_mode)) {
        if (state->enforce && state->rule.rootOnly && !S_ISLNK(st.st_mode) && st.st_uid != 0 &&
            st.st_dev == state->device && ::unlinkat(dirfd, name, 0) == 0) {
            HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO) << "Removed '" << full << "', another user's";
        }
        return;
    }
    // Nothing on another file system is looked at (a mount inside the tree
    // is not the tree's).
    if (st.st_dev != state->device) return;
    hcy::log::LogSource& log = hcy::log::MainSource();
    // Root never runs what another could have changed: in root's tree it
    // is not installed, and the road installs it again from its package.
    if (state->enforce && state->rule.rootOnly && state->level > 0 &&
        Valdrex::File::OthersCouldHaveChanged(dirfd, name, st)) {
        if (Valdrex::File::RemoveEntryAt(dirfd, name, st)) {
            HCY_LOG(log, hcy::log::LEVEL_INFO) << "Removed '" << full
                                               << "': others could have changed it; it is installed again";
        } else {
            HCY_LOG(log, hcy::log::LEVEL_ERROR) << "Failed to remove '" << full
                                                << "', which others could have changed";
            state->ok = false;
        }
        return;
    }
    const std::string fileName = full.substr(full.find_last_of('/') + 1);
    // The filter spares a run the files it need not use; keeping the
    // tree's kind spares none.
    if (!isDirectory && !state->enforce && state->filter(fileName)) return;
    if (!isDirectory && !state->queries.isPhysicalFile(full.c_str())) return;
    if (isDirectory && !state->queries.isPhysicalDirectory(full.c_str())) return;
    const int fd = Valdrex::File::OpenEntry(dirfd, name, st);
    if (fd < 0) return;  // swapped or gone since it was looked at

    // A file with more than one link may be anybody's, linked in, and is
    // never changed. What the rule leaves alone is no failure: the repair
    // could not do better with other rights.
    const bool mayChange = Valdrex::File::RepairMayChange(state->rule, st);
    const uint32_t access = NeededAccess(st);
    const bool needsRepair = mayChange && (state->enforce || !Valdrex::File::CheckAccessAt(dirfd, name, fd, access));
    bool changed = false;
    // Run by run every entry is visited: an enforcing run gives each its
    // kind on its own; any other repairs the tree below what it cannot use.
    const bool fixed = needsRepair &&
                       (state->enforce ? Valdrex::File::RepairEntryAt(fd, st, state->rule, &changed)
                                       : Valdrex::File::RepairTreePermissionsAt(fd, state->rule, &changed));
    const bool usable = !needsRepair || Valdrex::File::CheckAccessAt(dirfd, name, fd, access);
    const char* kind = isDirectory ? "folder" : "file";
    if (!mayChange && !isDirectory && st.st_nlink > 1) {
        HCY_LOG(log, hcy::log::LEVEL_WARNING) << "Leaving the permissions of '" << full
                                              << "' alone: the file has more than one link";
    }
    // Only what changed is logged as repaired.
    if (needsRepair && fixed && usable) {
        if (changed) {
            HCY_LOG(log, hcy::log::LEVEL_INFO)
                << "Successfully repaired the " << kind << " permissions of '" << full << "'";
        }
    } else if (needsRepair) {
        HCY_LOG(log, hcy::log::LEVEL_ERROR) << "Failed to fix the " << kind << " permissions of '" << full << "'";
        state->ok = false;
    }
    const bool repaired = needsRepair && fixed;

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
    if (full.empty() || full[0] != '/') return true;  // nothing there to check
    // The folder above is reached name by name from "/" on descriptors,
    // through trusted links only, and every owner is checked on the
    // descriptor then used: a tree that another user owns or may change
    // (a folder made first in the shared folder, a folder swapped for a
    // link meanwhile) is neither repaired nor trusted.
    const uid_t user = Platform::UserId();
    std::string name, reason;
    const int dirfd = Platform::OpenTrustedParent(full, user, &name, &reason);
    if (dirfd < 0) {
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0 && errno == ENOENT) return true;
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_ERROR)
            << "Refusing to repair the permissions of '" << full << "': " << reason;
        return false;
    }
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ::close(dirfd);
        return true;  // nothing there to check
    }
    const int top = Valdrex::File::OpenEntry(dirfd, name.c_str(), st);
    if (top < 0 || !Platform::DescriptorIsTrusted(top, full, user, &reason)) {
        if (top >= 0) ::close(top);
        ::close(dirfd);
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_ERROR)
            << "Refusing to repair the permissions of '" << full << "': "
            << (top < 0 ? std::string("it changed while it was looked at") : reason);
        return false;
    }
    // A run for a user gives the user's own top to root (its group keeps
    // the share): root's runs trust only a tree whose top is root's.
    if (Platform::IsAdministrator() && user != 0 && S_ISDIR(st.st_mode) && st.st_uid == user) {
        if (::fchownat(top, "", 0, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0 && ::fstat(top, &st) == 0) {
            HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO)
                << "Gave '" << full << "' to root, shared with its group";
        }
    }
    ::close(top);
    WalkState state{depth, elevated, true, filter ? filter : PermissionFilter(DefaultPermissionFilter), Queries(), 0,
                    Valdrex::File::RepairRuleOfThisRun(st), st.st_dev, elevated || Platform::IsAdministrator()};
    CheckPermissionsStep(dirfd, name.c_str(), full, &state);
    ::close(dirfd);
    return state.ok;
}

}  // namespace Bootstrapper
