#include "core/file/app_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "core/file/file_api.h"
#include "core/time/time.h"
#include "platform/arguments.h"
#include "platform/bundle.h"
#include "platform/folders.h"
#include "platform/url_opener.h"

namespace Valdrex {
namespace App {
namespace {

constexpr int kPathCapacity = 1024;

// A path that does not fit is refused: cut, it would name another place.
bool CopyOut(const std::string& text, char* buffer, int capacity) {
    if (!buffer || capacity <= 0 || text.empty()) return false;
    if (text.size() >= static_cast<size_t>(capacity)) return false;
    std::memcpy(buffer, text.data(), text.size() + 1);
    return true;
}

bool FolderInto(Platform::Folder folder, char* buffer, int capacity) {
    if (!buffer || capacity < kPathCapacity) return false;
    std::string path;
    if (!Platform::FindFolder(folder, true, &path, nullptr)) return false;
    return CopyOut(path, buffer, capacity);
}

std::string JoinPath(const std::string& base, const std::string& tail) {
    if (base.empty()) return tail;
    return base.back() == '/' ? base + tail : base + "/" + tail;
}

// x <- x * 1103515245 + 12345, seeded once from the millisecond clock and
// the process id, so processes started in the same millisecond differ.
uint32_t NextUnique() {
    static std::mutex mutex;
    static uint32_t state = static_cast<uint32_t>(Time::NowMilliseconds()) ^
                            (static_cast<uint32_t>(getpid()) << 16);
    std::lock_guard<std::mutex> lock(mutex);
    state = state * 1103515245u + 12345u;
    const uint32_t high = state >> 16;
    state = state * 1103515245u + 12345u;
    return (high << 16) | (state >> 16);
}

}  // namespace

void CreateAutoreleasePool(void** slot) {
    if (slot) *slot = nullptr;
}

void ReleaseAutoreleasePool(void** slot) {
    if (slot) *slot = nullptr;
}

bool OpenURL(const char* url) { return url && Platform::OpenUrl(url, nullptr); }

bool GetBundlePath(char* buffer, int capacity) {
    if (!buffer || capacity <= 0) return false;
    return CopyOut(Platform::MainBundlePath(), buffer, capacity);
}

bool GetBundlePath(std::string* out) {
    if (out == nullptr) return false;
    *out = Platform::MainBundlePath();
    return !out->empty();
}

bool GetTemporaryFolder(char* buffer, int capacity) {
    return FolderInto(Platform::Folder::ChewableItems, buffer, capacity);
}

bool CreateUniqueTempFolder(const char* prefix, char* buffer, int capacity) {
    char temp[kPathCapacity];
    if (!buffer || capacity <= 0 || !GetTemporaryFolder(temp, sizeof temp)) return false;
    const std::string base = JoinPath(temp, "Valdrex");
    if (!File::CreateDirectory(base.c_str(), true, false)) return false;
    // The temporary folder may be one all users write to (/tmp): a "Valdrex"
    // folder that is a link or someone else's could have our new folder
    // swapped for theirs, so only a real folder of our own will do.
    struct stat st;
    if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        char name[kPathCapacity];
        std::snprintf(name, sizeof name, "%s_%08X", prefix ? prefix : "Temp", NextUnique());
        const std::string path = JoinPath(base, name);
        if (path.size() >= static_cast<size_t>(capacity)) return false;
        // mkdir fails on an existing name, so a folder is never shared.
        if (mkdir(path.c_str(), 0777) == 0) return CopyOut(path, buffer, capacity);
        if (errno != EEXIST) return false;
    }
    return false;
}

bool CreateTempFile(const char* directory, const char* prefix, char* outPath) {
    if (!directory || !outPath) return false;
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string base = directory;
    if (base.empty() || base.back() != '/') base += '/';
    base += prefix ? prefix : "";
    // Eight characters of our own: glibc's mkstemp would randomise only six.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = base;
        for (int i = 0; i < 8; ++i) path += kChars[rd() % (sizeof kChars - 1)];
        if (path.size() >= kPathCapacity) return false;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return CopyOut(path, outPath, kPathCapacity);
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool GetSharedDataFolder(char* buffer, int capacity) {
    return FolderInto(Platform::Folder::SharedUserData, buffer, capacity);
}

bool GetLibraryFolder(char* buffer) {
    return FolderInto(Platform::Folder::ApplicationSupport, buffer, kPathCapacity);
}

bool GetArguments(ArgumentList* list) {
    if (!list) return false;
    list->pointers.clear();
    list->texts.clear();
    std::vector<size_t> offsets;
    for (const std::string& arg : Platform::Arguments()) {
        if (arg.compare(0, 5, "-psn_") == 0) continue;
        offsets.push_back(list->texts.size());
        list->texts.insert(list->texts.end(), arg.begin(), arg.end());
        list->texts.push_back('\0');
    }
    for (size_t off : offsets) list->pointers.push_back(list->texts.data() + off);
    return true;
}

std::string ResolvePath(const char* path) {
    if (!path) return {};
    char* real = realpath(path, nullptr);
    if (!real) return {};
    std::string out = real;
    std::free(real);
    return out;
}


}  // namespace App
}  // namespace Valdrex
