/*
 * Resolves resource names to files and reads screen layouts. LoadLayoutText maps the screen name
 * to a layout name, has FindResource search the folders for its json file, and reads that in
 * chunks. Failures on the way come back as an empty string. The folder list is shared by all
 * lookups and has no lock, so it must not be replaced while another thread searches.
 */
#include "ui/draw/resources.h"

#include "core/hash/hash_fnv.h"
#include "platform/bundle.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace ui {

namespace {

// Layout files are a few kilobytes; anything far larger is not ours.
constexpr std::streamsize kMaxLayoutBytes = 4 * 1024 * 1024;

std::vector<std::string>& Folders() {
    static std::vector<std::string>* folders = new std::vector<std::string>;
    return *folders;
}

uint32_t NameHash(const char* name) { return Valdrex::Hash::FNV1a32(name, Valdrex::Hash::kFNV32Basis); }

bool IsRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

void SetResourceFolders(std::vector<std::string> folders) { Folders() = std::move(folders); }

std::string FindResource(const std::string& name, const std::string& type) {
    // A NUL inside the name would end the C string given to stat early, so a different file would
    // be tested.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        type.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        return std::string();
    }
    std::string file = type.empty() ? name : name + "." + type;
    // A copy, so the default folder added below never enters the shared list and is worked out
    // again on each call.
    std::vector<std::string> folders = Folders();
    if (folders.empty()) folders.push_back(Platform::BundleResourcesPath(Platform::MainBundlePath()));
    for (const std::string& folder : folders) {
        std::string path = folder + "/" + file;
        if (IsRegularFile(path)) return path;
    }
    return std::string();
}

std::string LayoutResourceName(const std::string& screenName) {
    static const char* const kScreens[] = {"bootstrap", "install", "splash", "interstitial", "options"};
    uint32_t hash = NameHash(screenName.c_str());
    for (const char* screen : kScreens) {
        if (hash == NameHash(screen)) return std::string("screen.") + screen;
    }
    return "screen.error";
}

std::string LoadLayoutText(const std::string& screenName) {
    std::string path = FindResource(LayoutResourceName(screenName), "json");
    if (path.empty()) return std::string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::string text;
    char buffer[65536];
    // The last, short read sets the fail state but still delivers bytes, hence the gcount test: a
    // file of 70000 bytes arrives as 65536 and then 4464.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        // Checked per chunk, so an oversized file is dropped early instead of being read whole.
        if (static_cast<std::streamsize>(text.size()) > kMaxLayoutBytes) return std::string();
    }
    return text;
}

}  // namespace ui
