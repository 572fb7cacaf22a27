/*
 * Maps each special folder to a path and can create it. CurrentFolderEnvironment collects the
 * inputs from the test root or from environment variables, the password database, user-dirs.dirs
 * and a setting; FolderPathIn turns them into a path without touching the disk. FindFolder joins
 * the two and hands creation to MakeDirectories, or to PrepareSharedFolder for the shared folder,
 * which has stricter ownership checks. The test root is the only shared state, and a mutex guards
 * it.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/path_text.h"
#include "platform/settings.h"
#include "platform/user.h"

namespace Platform {

namespace {

std::mutex& RootMutex() {
    static std::mutex* m = new std::mutex;  // outlives every static destructor
    return *m;
}

// Read or change this only while holding RootMutex. Like the mutex it is never freed, so it stays
// usable during static destruction.
std::string& TestRoot() {
    static std::string* root = new std::string;
    return *root;
}

// Treats a relative path like an unset variable, so the result can be joined or compared without a
// further check.
std::string AbsoluteOrEmpty(const char* value) {
    if (value == nullptr || value[0] != '/') return std::string();
    return value;
}

std::string Env(const char* name) { return AbsoluteOrEmpty(std::getenv(name)); }

std::string HomeFromPasswd() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        return std::string();
    }
    // pw_dir points into the local buffer, so it has to be copied into a string before returning.
    return AbsoluteOrEmpty(result->pw_dir);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder below `base`; none when `base` is unknown.
std::string Join(const std::string& base, const char* tail) { return base.empty() ? std::string() : JoinPath(base, tail); }

bool MakeDirectories(const std::string& path, mode_t mode, std::string* error) {
    // Makes each prefix in turn: "/a/b/c" creates "/a", "/a/b" and "/a/b/c". The search starts at
    // 1 to pass over the root slash, and the last round, with npos, takes the whole path.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            *error = "cannot create " + part + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    // mkdir also reports EEXIST for a plain file, so the finished path must be checked to be a
    // folder.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = path + " is not a folder";
        return false;
    }
    return true;
}

bool PrepareSharedFolder(const std::string& path, bool create, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (!create) {
            *error = path + " does not exist";
            return false;
        }
        const size_t slash = path.find_last_of('/');
        // Missing parents get ordinary 0755 permissions; only the last folder is open to all. With
        // the slash at 0 the parent is the root, and there is nothing to make.
        if (slash > 0 && !MakeDirectories(path.substr(0, slash), 0755, error)) return false;
        if (mkdir(path.c_str(), 0777) == 0) {
            // The umask trims the mode given to mkdir but not the one given to chmod, so the full
            // mode is set here. A folder that already existed keeps its mode.
            chmod(path.c_str(), 01777);  // like /tmp: all may add, only owners remove
        } else if (errno != EEXIST) {
            *error = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
        // EEXIST above means that something else made the entry after the first stat. Reading it
        // afresh sends it through the same type and owner checks as a folder found at the start.
        if (stat(path.c_str(), &st) != 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = path + " is not a folder";
        return false;
    }
    // Root's, or the user's this run acts for (an elevated copy's invoking
    // user, whose first copy may have made it before the restart).
    const uid_t user = UserId();
    if (st.st_uid != 0 && st.st_uid != user) {
        *error = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    // stat follows a link, and anyone may plant one in a world-writable
    // parent, aiming it at a folder of ours; only a link of ours or root's
    // is the administrator's choice.
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(link.st_mode) && link.st_uid != 0 && link.st_uid != user) {
        *error = path + " is a link that belongs to another user (uid " + std::to_string(link.st_uid) + ")";
        return false;
    }
    return true;
}

}  // namespace

std::string UserDirFromFile(const std::string& fileText, const std::string& key, const std::string& home) {
    std::istringstream lines(fileText);
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        // The "=" must follow the key directly, so a longer name that merely begins with the key
        // does not match.
        if (line.compare(b, key.size(), key) != 0 || line.size() <= b + key.size() || line[b + key.size()] != '=') continue;
        std::string value = line.substr(b + key.size() + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // With home "/home/a", "$HOME/Desktop" becomes "/home/a/Desktop". "$HOMEX/b" is not
        // expanded and is later dropped because it is not absolute.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty()) continue;
            value = home + value.substr(5);
        }
        // "$HOME/" alone means the home itself, which the rules treat as unset.
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        // A later match replaces an earlier one, even with an empty result, much as a later
        // assignment does in a shell.
        found = value.empty() || value[0] != '/' || value == home ? std::string() : value;
    }
    return found;
}

FolderEnvironment CurrentFolderEnvironment() {
    FolderEnvironment env;
    {
        std::lock_guard<std::mutex> lock(RootMutex());
        const std::string& root = TestRoot();
        // The early return leaves the XDG fields empty, so FolderPathIn falls back to places below
        // the test home: root "/t" puts the caches in "/t/home/.cache".
        if (!root.empty()) {
            env.home = root + "/home";
            env.tmpDir = root + "/tmp";
            env.sharedUserData = root + "/Shared";
            return env;
        }
    }
    env.home = Env("HOME");
    if (env.home.empty()) env.home = HomeFromPasswd();
    env.xdgDataHome = Env("XDG_DATA_HOME");
    env.xdgCacheHome = Env("XDG_CACHE_HOME");
    env.xdgConfigHome = Env("XDG_CONFIG_HOME");
    env.xdgRuntimeDir = Env("XDG_RUNTIME_DIR");
    env.tmpDir = Env("TMPDIR");
    env.desktopDir = Env("XDG_DESKTOP_DIR");
    env.documentsDir = Env("XDG_DOCUMENTS_DIR");
    // The file is read only if one of the two variables is unset, and it fills only the unset one.
    // Its place depends on the config folder and home, so those must be settled first.
    if (env.desktopDir.empty() || env.documentsDir.empty()) {
        const std::string config = env.xdgConfigHome.empty() ? Join(env.home, ".config") : env.xdgConfigHome;
        const std::string dirs = config.empty() ? std::string() : ReadFile(config + "/user-dirs.dirs");
        if (env.desktopDir.empty()) env.desktopDir = UserDirFromFile(dirs, "XDG_DESKTOP_DIR", env.home);
        if (env.documentsDir.empty()) env.documentsDir = UserDirFromFile(dirs, "XDG_DOCUMENTS_DIR", env.home);
    }
    env.sharedUserData = GetSetting("SharedUserDataFolder");
    return env;
}

std::string FolderPathIn(Folder folder, const FolderEnvironment& env) {
    // Checks again for an absolute path, since `env` may come from any caller and the shared
    // folder's setting has not been through Env.
    auto either = [](const std::string& value, const std::string& fallback) {
        return !value.empty() && value[0] == '/' ? value : fallback;
    };
    switch (folder) {
        case Folder::Home: return either(env.home, std::string());
        case Folder::ApplicationSupport: return either(env.xdgDataHome, Join(env.home, ".local/share"));
        case Folder::Caches: return either(env.xdgCacheHome, Join(env.home, ".cache"));
        case Folder::Preferences: return either(env.xdgConfigHome, Join(env.home, ".config"));
        case Folder::TemporaryItems: return either(env.tmpDir, "/tmp");
        // With no runtime folder this takes the TemporaryItems rule, so it ends at "/tmp" when
        // TMPDIR is unset too.
        case Folder::ChewableItems: return either(env.xdgRuntimeDir, FolderPathIn(Folder::TemporaryItems, env));
        case Folder::Desktop: return either(env.desktopDir, Join(env.home, "Desktop"));
        case Folder::Documents: return either(env.documentsDir, Join(env.home, "Documents"));
        // Join keeps an unknown base empty, so a missing home does not turn into the path
        // "/fonts".
        case Folder::Fonts: return Join(FolderPathIn(Folder::ApplicationSupport, env), "fonts");
        case Folder::SharedUserData: return either(env.sharedUserData, std::string());
    }
    return std::string();
}

bool FindFolder(Folder folder, bool create, std::string* path, std::string* error) {
    std::string why;
    // Closing slashes are removed before any disk access, because lstat on "/x/" would follow a
    // link at "/x" and PrepareSharedFolder would miss it. A lone "/" stays.
    std::string result = FolderPathIn(folder, CurrentFolderEnvironment());
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    // Without `create`, a known path succeeds for the personal folders even if nothing exists
    // there; the shared folder is checked in either case.
    bool ok = !result.empty();
    if (!ok) {
        why = "no absolute path is known for this folder";
    } else if (folder == Folder::SharedUserData) {
        ok = PrepareSharedFolder(result, create, &why);
    } else if (create) {
        // The mode also applies to missing parents, so creating "~/.local/share" at 0700 makes
        // "~/.local" private too. Folders that already exist keep their permissions.
        const bool open = folder == Folder::Desktop || folder == Folder::Documents || folder == Folder::Fonts;
        ok = MakeDirectories(result, open ? 0755 : 0700, &why);
    }
    if (!ok) {
        if (error != nullptr) *error = why;
        return false;
    }
    *path = std::move(result);
    return true;
}

void SetFolderRootForTests(const std::string& root) {
    std::lock_guard<std::mutex> lock(RootMutex());
    TestRoot() = root;
}

}  // namespace Platform
