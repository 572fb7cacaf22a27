/*
 * Small stateless wrappers over POSIX calls and the bundle lookup, which refuse null paths before
 * making a call.
 */
#include "core/debug/process_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/bundle.h"

namespace Valdrex {
namespace Debug {

void CloseDescriptor(int fd) {
    if (fd != -1) ::close(fd);
}

void EndProcess(int code) {
    ::_exit(code);
}

bool MakeFolder(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    if (::mkdir(path, 0777) == 0) return true;
    struct stat st;
    // errno is tested before stat, which may overwrite it. stat follows links, so a link to a
    // folder counts.
    return errno == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenReadWrite(const char* path) {
    if (path == nullptr || path[0] == '\0') return -1;
    int fd;
    do {
        // A signal can interrupt the open, hence the retry. O_CLOEXEC keeps the descriptor out of
        // programs started later.
        fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0777);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool GetBundleExecutable(const char* bundlePath, char* out, size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    if (bundlePath == nullptr) return false;
    const std::string executable = Platform::BundleExecutablePath(bundlePath);
    // A size of 8 takes at most 7 characters; a longer path is refused, not cut.
    if (executable.empty() || executable.size() >= size) return false;
    std::memcpy(out, executable.c_str(), executable.size() + 1);
    return true;
}

}  // namespace Debug
}  // namespace Valdrex
