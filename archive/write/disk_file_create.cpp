#include "archive/write/disk_file_create.h"

#include "archive/api/file_open.h"
#include "archive/api/safe_name.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/io_stack.h"
#include "core/file/file_error.h"
#include "core/file/file_types.h"
#include "core/file/tree_walk.h"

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
    return O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (replace ? O_TRUNC : O_EXCL);
}

// Makes the file `parts` below the open folder `dir` (which stays the
// caller's): each folder is entered with openat(O_NOFOLLOW | O_DIRECTORY)
// from the one before, made with mkdirat when missing, and the file is
// opened the same way, so no link on the way is followed. The file's
// descriptor, or -1 with errno set.
int CreateBelowAt(int dir, const std::vector<std::string>& parts, bool replace) {
    int current = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    for (std::size_t i = 0; current >= 0 && i + 1 < parts.size(); ++i) {
        const int next = File::EnterFolderAt(current, parts[i].c_str(), kCreateMode);
        const int saved = errno;
        close(current);
        errno = saved;
        current = next;
    }
    if (current < 0) {
        return -1;
    }
    const int fd = openat(current, parts.back().c_str(), DiskOpenFlags(replace), kCreateMode);
    const int saved = errno;
    close(current);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    errno = saved;
    return fd;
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
    std::vector<std::string> parts = Components(disk.substr(skip));
    // The folders of an absolute name that exist are the caller's and are
    // taken as they are; the base path of a relative name is the caller's,
    // and nothing below it is reached through a link.
    std::size_t known = 0;
    if (absolute) {
        std::string base = root;
        while (known + 1 < parts.size()) {
            const std::string probe = base + (base.back() == '/' ? "" : "/") + parts[known];
            struct stat st;
            if (stat(probe.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                break;
            }
            base = probe;
            ++known;
        }
        root = base;
        parts.erase(parts.begin(), parts.begin() + static_cast<long>(known));
    }
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = rootFd >= 0 ? CreateBelowAt(rootFd, parts, replace) : -1;
    const int error = errno;
    if (rootFd >= 0) {
        close(rootFd);
    }
    if (fd < 0) {
        return Refused(name, error);
    }
    std::string path = root;
    for (const std::string& p : parts) {
        path += (path.back() == '/' ? "" : "/") + p;
    }
    // The stack takes the descriptor just made: the path only names it.
    HVFILE file = OpenDiskFileOnStack(path.c_str(), access | File::OPEN_EXISTING, 0, stackFlags, openFlags, fd);
    if (file == nullptr) {
        SetThreadErrorCode(VFILE_ERROR_FILE_INVALID);
    }
    return file;
}

}  // namespace Vellio
}  // namespace Valdrex
