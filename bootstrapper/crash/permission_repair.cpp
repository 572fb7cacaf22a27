#include "bootstrapper/crash/permission_repair.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/file/file_access.h"
#include "core/file/platform_tree.h"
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

constexpr uint32_t kReadWrite = Valdrex::File::ACCESS_READ | Valdrex::File::ACCESS_WRITE;

// What the run needs of the entry: folders are entered and programs run,
// but a data file is never asked to be executable (the repair would then
// make it so, or fail on it every run).
uint32_t NeededAccess(const struct stat& st) {
    const bool searchable = S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0;
    return searchable ? kReadWrite | Valdrex::File::ACCESS_EXECUTE : kReadWrite;
}
constexpr size_t kPathCapacity = 1024;

// Logs what the tree's walk changed, and only that.
void LogChange(const Valdrex::File::PlatformTree::Change& change) {
    using What = Valdrex::File::PlatformTree::Change::What;
    hcy::log::LogSource& log = hcy::log::MainSource();
    const char* kind = change.folder ? "folder" : "file";
    switch (change.what) {
        case What::Repaired:
            HCY_LOG(log, hcy::log::LEVEL_INFO)
                << "Successfully repaired the " << kind << " permissions of '" << change.path << "'";
            break;
        case What::RepairFailed:
            HCY_LOG(log, hcy::log::LEVEL_ERROR)
                << "Failed to fix the " << kind << " permissions of '" << change.path << "'";
            break;
        case What::RemovedLink:
            HCY_LOG(log, hcy::log::LEVEL_INFO) << "Removed the link '" << change.path << "', which is not root's";
            break;
        case What::RemovedForeign:
            HCY_LOG(log, hcy::log::LEVEL_INFO) << "Removed '" << change.path << "', another user's";
            break;
        case What::RemovedUntrusted:
            HCY_LOG(log, hcy::log::LEVEL_INFO)
                << "Removed '" << change.path << "': others could have changed it; it is installed again";
            break;
        case What::RemoveFailed:
            HCY_LOG(log, hcy::log::LEVEL_ERROR)
                << "Failed to remove '" << change.path << "', which others could have changed";
            break;
        case What::LeftLinked:
            HCY_LOG(log, hcy::log::LEVEL_WARNING)
                << "Leaving the permissions of '" << change.path << "' alone: the file has more than one link";
            break;
    }
}

// A file whose attributes mark it read-only becomes a plain writable file:
// write for the owner, and for the group where the tree is shared, on the
// file that was looked at.
bool ClearReadOnly(int fd, const std::string& path, bool rootOnly) {
    hcy::log::LogSource& log = hcy::log::MainSource();
    Valdrex::File::FileInfo info;
    if (!Valdrex::File::GetPathInfo(path.c_str(), &info)) {
        HCY_LOG(log, hcy::log::LEVEL_ERROR) << "Failed to get the file info of '" << path << "'";
        return true;
    }
    if ((info.attributes & Valdrex::File::ATTRIBUTE_READ_ONLY) == 0) return true;
    const mode_t write = rootOnly ? 0200 : 0220;
    struct stat now;
    if (::fstat(fd, &now) == 0 && Valdrex::File::ChangeModeOf(fd, (now.st_mode & 07777) | write)) {
        HCY_LOG(log, hcy::log::LEVEL_INFO) << "Successfully set the file attributes of '" << path << "'";
        return true;
    }
    HCY_LOG(log, hcy::log::LEVEL_ERROR) << "Failed to set the file attributes of '" << path << "'";
    return false;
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
    ::close(top);
    // The tree's one walk: it takes back what others left (with root's
    // rights), keeps the tree's kind on every entry it visits when the run
    // has administrator rights, and otherwise repairs what the run cannot
    // use, with its tree below.
    const PermissionFilter skipFile = filter ? filter : PermissionFilter(DefaultPermissionFilter);
    const PermissionStreamingQueries queries = Queries();
    Valdrex::File::PlatformTree::WalkPlan plan;
    plan.rule = Valdrex::File::PlatformTree::RuleOfThisRun(st);
    plan.depth = depth;
    plan.everyEntry = elevated || Platform::IsAdministrator();
    plan.usable = [](int entryDir, const char* entryName, int fd, const struct stat& entry) {
        return Valdrex::File::CheckAccessAt(entryDir, entryName, fd, NeededAccess(entry));
    };
    plan.skip = [&](const std::string& entryPath, const struct stat& entry, bool repairing) {
        if (entryPath.size() >= kPathCapacity) return true;
        const bool isDirectory = S_ISDIR(entry.st_mode);
        // The filter spares a run the files it need not use; keeping the
        // tree's kind spares none.
        if (!isDirectory && !repairing && skipFile(entryPath.substr(entryPath.find_last_of('/') + 1))) return true;
        // Entries that exist only in a streaming manifest are never touched.
        return isDirectory ? !queries.isPhysicalDirectory(entryPath.c_str()) : !queries.isPhysicalFile(entryPath.c_str());
    };
    const bool rootOnly = plan.rule.rootOnly;
    plan.file = [&](int fd, const struct stat& entry, const std::string& entryPath) {
        return !Valdrex::File::PlatformTree::MayChange(plan.rule, entry) || ClearReadOnly(fd, entryPath, rootOnly);
    };
    plan.report = &LogChange;
    const bool ok = Valdrex::File::PlatformTree::Walk(dirfd, name.c_str(), full, plan);
    ::close(dirfd);
    return ok;
}

}  // namespace Bootstrapper
