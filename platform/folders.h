// The user's and the system's special folders (support files, caches,
// preferences, temporary items, desktop, documents, the folder shared by
// all users), placed after the XDG base-directory and user-dirs rules.
#pragma once

#include <string>

namespace Platform {

enum class Folder {
    Home,
    ApplicationSupport,  // $XDG_DATA_HOME, else ~/.local/share
    Caches,              // $XDG_CACHE_HOME, else ~/.cache
    Preferences,         // $XDG_CONFIG_HOME, else ~/.config
    TemporaryItems,      // $TMPDIR, else /tmp
    ChewableItems,       // emptied at restart: $XDG_RUNTIME_DIR, else TemporaryItems
    Desktop,             // XDG_DESKTOP_DIR (environment or user-dirs.dirs), else ~/Desktop
    Documents,           // XDG_DOCUMENTS_DIR likewise, else ~/Documents
    Fonts,               // the user's fonts: <ApplicationSupport>/fonts
    SharedUserData,      // the SharedUserDataFolder setting; sticky and world-writable
};

// What the folder rules take from the process environment. Relative values
// count as unset, as the XDG rules say.
struct FolderEnvironment {
    std::string home;
    std::string xdgDataHome;
    std::string xdgCacheHome;
    std::string xdgConfigHome;
    std::string xdgRuntimeDir;
    std::string tmpDir;
    std::string desktopDir;    // from XDG_DESKTOP_DIR or user-dirs.dirs
    std::string documentsDir;  // from XDG_DOCUMENTS_DIR or user-dirs.dirs
    std::string sharedUserData;
};

// The environment of this process, or the test root's (below).
FolderEnvironment CurrentFolderEnvironment();

// The folder's path under `env`, without touching the disk; empty when the
// environment gives no absolute path for it.
std::string FolderPathIn(Folder folder, const FolderEnvironment& env);

// The value of `key` ("XDG_DESKTOP_DIR") in the text of a user-dirs.dirs
// file, "$HOME" expanded; empty when absent or not absolute.
std::string UserDirFromFile(const std::string& fileText, const std::string& key, const std::string& home);

// The folder's path; with `create`, missing folders are made (private ones
// 0700; the shared one 01777 like /tmp). The shared folder is accepted only
// as a directory owned by root or by this user, since anyone can create
// entries in the world-writable places it may lie in. On failure returns
// false and says why in `error` (when given).
bool FindFolder(Folder folder, bool create, std::string* path, std::string* error);

// Makes every folder resolve below `root` (home at root/home, temporary
// items at root/tmp, the shared folder at root/Shared), ignoring the
// environment, so tests never touch the real home. Empty restores.
void SetFolderRootForTests(const std::string& root);

}  // namespace Platform
