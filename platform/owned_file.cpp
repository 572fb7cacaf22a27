/*
 * Opens the file once and takes type, size, owner and mode from fstat on that descriptor before
 * reading from it. `out` is filled after the last byte was read, so a failed call leaves it
 * unchanged.
 */
#include "platform/owned_file.h"

#include "platform/descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Platform {

OwnedFileResult ReadOwnedFile(const std::string& path, uint64_t maxBytes, OwnedFileText* out, OwnedFileLink link) {
    if (out == nullptr || path.empty()) return OwnedFileResult::Failed;
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
    const int noFollow = link == OwnedFileLink::Refuse ? O_NOFOLLOW : 0;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return OwnedFileResult::Missing;
        // With O_NOFOLLOW a link at the name gives ELOOP; without it ELOOP comes from too many
        // links on the way and counts as Failed.
        if (errno == ELOOP && noFollow != 0) return OwnedFileResult::Link;
        return OwnedFileResult::Failed;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return OwnedFileResult::Failed;
    if (!S_ISREG(st.st_mode)) return OwnedFileResult::Refused;
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) return OwnedFileResult::Refused;

    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return OwnedFileResult::Failed;
        }
        if (n == 0) break;
        // The file may grow after fstat, so the limit is tested again against the bytes that
        // really arrive.
        if (text.size() + static_cast<size_t>(n) > maxBytes) return OwnedFileResult::Refused;
        text.append(buffer, static_cast<size_t>(n));
    }
    out->text = std::move(text);
    out->owner = st.st_uid;
    out->writableByOwnerOnly = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return OwnedFileResult::Read;
}

}  // namespace Platform
