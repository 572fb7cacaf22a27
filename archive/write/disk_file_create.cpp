#include "archive/write/disk_file_create.h"

#include "archive/api/file_open.h"
#include "archive/api/safe_name.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/io_stack.h"
#include "core/file/file_error.h"
#include "core/file/file_types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace Valdrex {
namespace Vellio {

namespace {

constexpr mode_t kCreateMode = 0777 & ~static_cast<mode_t>(S_IWOTH);

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (i > start) {
                out.push_back(path.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    return out;
}

int DiskOpenFlags(bool replace) {
    return O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (replace ? O_TRUNC : O_EXCL);
}

// Makes the file below the existing folder `root`, walking every component
// without following a link; answers whether the file is there. (The open
// that follows on the core stack refuses anything but a regular file.)
bool CreateBelow(const std::string& root, const std::vector<std::string>& parts, bool replace) {
    if (parts.size() == 1) {
        const int fd = open((root + (root.back() == '/' ? "" : "/") + parts[0]).c_str(), DiskOpenFlags(replace),
                            kCreateMode);
        return fd >= 0 && close(fd) == 0;
    }
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (mkdirat(dir, parts[i].c_str(), kCreateMode) != 0 && errno != EEXIST) {
            close(dir);
            return false;
        }
        const int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        if (next < 0) {
            return false;
        }
        dir = next;
    }
    const int fd = openat(dir, parts.back().c_str(), DiskOpenFlags(replace), kCreateMode);
    close(dir);
    return fd >= 0 && close(fd) == 0;
}

// `error`: the errno of the refusal; 0 when the core open found something
// other than a regular file.
HVFILE Refused(const char* name, int error) {
    RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - VFILE_ERROR_FILE_INVALID - %s (%s)", "VFileCreateFile", name,
                       error != 0 ? std::strerror(error) : "not a regular file");
    SetThreadErrorCode(VFILE_ERROR_FILE_INVALID);
    return nullptr;
}

}  // namespace

HVFILE CreateDiskFile(const char* name, bool replace, uint32_t openFlags) {
    if (name == nullptr) {
        return nullptr;
    }
    const std::size_t length = std::strlen(name);
    std::size_t skip = 0;
    while (skip < length && (name[skip] == '/' || name[skip] == '\\')) {
        ++skip;
    }
    const bool absolute = skip > 0;
    if (!IsSafeRelativeName(name + skip, length - skip)) {
        RecordArchiveError(VFILE_ERROR_BAD_PATHNAME, "%s - VFILE_ERROR_BAD_PATHNAME - %s", "VFileCreateFile", name);
        SetThreadErrorCode(VFILE_ERROR_BAD_PATHNAME);
        return nullptr;
    }
    uint32_t stackFlags = IO_STACK_PLAIN;
    if (openFlags & 0x20) {
        stackFlags |= IO_STACK_SERIALIZE;
    }
    const uint32_t access = File::OPEN_READ | File::OPEN_WRITE | File::OPEN_SHARE_READ;
    if (absolute) {
        // Usually the folder is there already: the file is made by the one
        // open that is kept. The name has no empty component (checked
        // above), so its path is the name with "/" separators and a single
        // leading one, built in this thread's scratch string.
        thread_local std::string t_path;
        std::string& path = t_path;
        path.assign(1, '/').append(name + skip, length - skip);
        std::replace(path.begin(), path.end(), '\\', '/');
        File::SetSystemError(0);
        HVFILE made = OpenDiskFileOnStack(path.c_str(), access | (replace ? File::OPEN_CREATE_ALWAYS : File::OPEN_CREATE_NEW),
                                      kCreateMode, stackFlags, openFlags);
        if (made != nullptr) {
            return made;
        }
        if (File::GetSystemError() != ENOENT) {
            return Refused(name, File::GetSystemError());
        }
        // a folder is missing
    }
    const std::string disk = DiskFormOfName(name);
    std::string root;
    if (absolute) {
        root = "/";
    } else {
        std::lock_guard<Lock::RMutex> lock(GetSettingsMutex());
        root = GetArchiveSettings().basePath;
        if (root.empty()) {
            root = ".";
        }
    }
    const std::vector<std::string> parts = Components(disk.substr(skip));
    // The folders of an absolute name that exist are the caller's and are
    // taken as they are; below the base path of a relative name no link is
    // followed. The rest is made and entered without following links.
    std::size_t known = 0;
    std::string base = root;
    while (known + 1 < parts.size()) {
        const std::string probe = base + (base.back() == '/' ? "" : "/") + parts[known];
        struct stat st;
        if ((absolute ? stat(probe.c_str(), &st) : lstat(probe.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode)) {
            break;
        }
        base = probe;
        ++known;
    }
    const std::vector<std::string> rest(parts.begin() + static_cast<long>(known), parts.end());
    if (!CreateBelow(base, rest, replace)) {
        return Refused(name, errno);
    }
    std::string path = base;
    for (const std::string& p : rest) {
        path += (path.back() == '/' ? "" : "/") + p;
    }
    HVFILE file = OpenDiskFileOnStack(path.c_str(), access | File::OPEN_EXISTING, 0, stackFlags, openFlags);
    if (file == nullptr) {
        SetThreadErrorCode(VFILE_ERROR_FILE_INVALID);
    }
    return file;
}

}  // namespace Vellio
}  // namespace Valdrex
