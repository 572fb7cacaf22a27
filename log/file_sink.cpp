#include "log/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <locale>

#include "log/threaded_sink.h"

namespace hcy {
namespace log {

namespace {

constexpr int kCommonFlags = O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kFileMode = 0644;

int OpenKeeping(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | kCommonFlags);
    if (fd >= 0 && ::lseek(fd, 0, SEEK_END) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int OpenTruncating(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kCommonFlags, kFileMode);
}

}  // namespace

FileSink::FileSink(const std::string& path, bool keepExisting) {
    std::ios::openmode mode = std::ios::out;
    int fd = -1;
    if (keepExisting) {
        fd = OpenKeeping(path);
        mode |= std::ios::in;
    }
    if (fd < 0) {
        fd = OpenTruncating(path);
        mode = std::ios::out;
    }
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
