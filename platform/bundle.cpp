/*
 * Finds the running executable, derives its bundle from the path text alone, and looks up a
 * bundle's contents on disk. ExecutablePath is the starting point: it prefers the override, which
 * a mutex guards, and otherwise asks the system on each call. The functions that take a bundle
 * path use no shared state and work for other bundles too. Most failures come back as an empty
 * string, while ReadBundleInfo returns false and can give an error text.
 */
#include "platform/bundle.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace Platform {

namespace {

std::mutex& OverrideMutex() {
    static std::mutex* m = new std::mutex;  // outlives every static destructor
    return *m;
}

std::string& ExecutableOverride() {
    static std::string* path = new std::string;
    return *path;
}

// stat follows symbolic links, so a link to a directory counts as one.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Splits "/a/b/c" into "/a/b" and "c"; the root's folder stays "/".
void SplitLast(const std::string& path, std::string* folder, std::string* name) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        // Without a slash the whole path is the name and the folder is empty.
        folder->clear();
        *name = path;
        return;
    }
    *folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    *name = path.substr(slash + 1);
}

std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string ReadSelfExe() {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path silently and adds no NUL, so a completely filled buffer may hold a
    // truncated path and is rejected.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::string();
    buffer.resize(static_cast<size_t>(n));
    // A program replaced by a self-update still names its old inode; the
    // new file at the same path is the one to go by.
    static const std::string kDeleted = " (deleted)";
    // The suffix is dropped only when no file exists under the full name, so a program really
    // called "tool (deleted)" keeps its path.
    if (buffer.size() > kDeleted.size() && buffer.compare(buffer.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
        access(buffer.c_str(), F_OK) != 0) {
        buffer.resize(buffer.size() - kDeleted.size());
    }
    return buffer;
}

}  // namespace

std::string ExecutablePath() {
    {
        std::lock_guard<std::mutex> lock(OverrideMutex());
        if (!ExecutableOverride().empty()) return ExecutableOverride();
    }
    return ReadSelfExe();
}

std::string ExecutableDirectory() {
    const std::string exe = ExecutablePath();
    if (exe.empty() || exe[0] != '/') return std::string();
    std::string folder;
    std::string name;
    SplitLast(exe, &folder, &name);
    return folder;
}

std::string MainBundlePath() { return BundleForExecutable(ExecutablePath()); }

std::string BundleForExecutable(const std::string& executablePath) {
    if (executablePath.empty() || executablePath[0] != '/') return std::string();
    std::string macos;
    std::string name;
    // Peels one component per step: "/a/X.app/Contents/MacOS/prog" gives "prog", "MacOS",
    // "Contents" and "X.app", leaving "/a/X.app" in app. Nothing is checked on disk.
    SplitLast(StripTrailingSlashes(executablePath), &macos, &name);
    std::string contents;
    std::string macosName;
    SplitLast(macos, &contents, &macosName);
    std::string app;
    std::string contentsName;
    SplitLast(contents, &app, &contentsName);
    std::string parent;
    std::string appName;
    SplitLast(app, &parent, &appName);
    static const std::string kApp = ".app";
    // The strict size test refuses a folder named just ".app".
    const bool inBundle = macosName == "MacOS" && contentsName == "Contents" && appName.size() > kApp.size() &&
                          appName.compare(appName.size() - kApp.size(), kApp.size(), kApp) == 0;
    return inBundle ? app : macos;
}

void OverrideExecutablePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(OverrideMutex());
    ExecutableOverride() = path;
}

std::string BundleInfoPlistPath(const std::string& bundlePath) {
    const std::string contents = bundlePath + "/Contents/Info.plist";
    const std::string flat = bundlePath + "/Info.plist";
    // When neither file exists the Contents path is returned, so callers must still expect the
    // read to fail.
    if (!IsRegularFile(contents) && IsRegularFile(flat)) return flat;
    return contents;
}

bool ReadBundleInfo(const std::string& bundlePath, PlistValue* info, std::string* error) {
    // Parsed into a local value first, so info is left unchanged on failure.
    PlistValue value;
    if (!ReadPlistFile(BundleInfoPlistPath(bundlePath), &value, error)) return false;
    if (value.type() != PlistValue::Type::Dict) {
        if (error != nullptr) *error = BundleInfoPlistPath(bundlePath) + ": not a dictionary";
        return false;
    }
    *info = std::move(value);
    return true;
}

std::string BundleResourcesPath(const std::string& bundlePath) {
    if (IsDirectory(bundlePath + "/Contents")) return bundlePath + "/Contents/Resources";
    return bundlePath;
}

std::string BundleExecutablePath(const std::string& bundlePath) {
    const std::string macos = bundlePath + "/Contents/MacOS";
    PlistValue info;
    // An unreadable Info.plist is treated like a missing CFBundleExecutable: the error is dropped
    // and the folder is searched instead.
    if (ReadBundleInfo(bundlePath, &info, nullptr)) {
        if (const std::string* name = info.FindString("CFBundleExecutable")) {
            // The key names a file inside Contents/MacOS, nothing else.
            if (name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
                return std::string();
            }
            const std::string path = macos + "/" + *name;
            // A key that names a missing file gives an empty result and does not fall back to the
            // search.
            return IsRegularFile(path) ? path : std::string();
        }
    }
    DIR* dir = opendir(macos.c_str());
    if (dir == nullptr) return std::string();
    std::string found;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = macos + "/" + name;
        if (!IsRegularFile(path)) continue;
        found = path;
        ++count;
    }
    closedir(dir);
    // With two or more regular files the choice would depend on directory order, so the result is
    // empty, as it is with none.
    return count == 1 ? found : std::string();
}

}  // namespace Platform
