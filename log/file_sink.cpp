#include "log/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <locale>

#include "log/threaded_sink.h"

namespace hcy {
namespace log {

namespace {

constexpr int kCommonFlags = O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kFileMode = 0644;

// A log is a regular file of one link: anything else at its name (a FIFO,
// a hard link to another file) is not written.
int KeepIfLogFile(int fd) {
    struct stat info;
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int OpenKeeping(int folder, const std::string& name) {
    const int fd = KeepIfLogFile(::openat(folder, name.c_str(), O_RDWR | O_NONBLOCK | kCommonFlags));
    if (fd >= 0 && ::lseek(fd, 0, SEEK_END) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Emptied only once it is known to be a log file.
int OpenTruncating(int folder, const std::string& name) {
    const int fd =
        KeepIfLogFile(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | kCommonFlags, kFileMode));
    if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FileSink::FileSink(const std::string& path, bool keepExisting) : FileSink(AT_FDCWD, path, keepExisting) {}

FileSink::FileSink(int folder, const std::string& name, bool keepExisting) {
    std::ios::openmode mode = std::ios::out;
    int fd = -1;
    if (keepExisting) {
        fd = OpenKeeping(folder, name);
        mode |= std::ios::in;
    }
    if (fd < 0) {
        fd = OpenTruncating(folder, name);
        mode = std::ios::out;
    }
    // Non-blocking only while opening: a FIFO at the name must not hold it.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd >= 0) {
        // Once open, the buffer owns the descriptor and closes it.
        auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, mode);
        if (buffer->is_open()) {
            file_ = std::move(buffer);
        } else {
            ::close(fd);
        }
    }
    if (file_ != nullptr) {
        stream_ = std::make_unique<std::ostream>(file_.get());
        stream_->imbue(std::locale::classic());
        inner_ = std::make_unique<StreamSink>(*stream_);
    } else {
        inner_ = std::make_unique<NullSink>();
    }
}

FileSink::~FileSink() {
    inner_->Flush();
    inner_.reset();
    stream_.reset();
    file_.reset();
}

void FileSink::Write(const Entry& entry) {
    inner_->Write(entry);
}

void FileSink::Flush() {
    inner_->Flush();
}

}  // namespace log
}  // namespace hcy
