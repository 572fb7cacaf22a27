// A sink that writes each line to a log file, flushed line by line.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "log/sink.h"

namespace hcy {
namespace log {

// The file is opened by the constructor without following a symbolic link,
// created with mode 0644 less the process's file-creation mask. Only a
// regular file with one link is written (a name planted as a hard link to
// someone's file is left as it is). A file that cannot be opened leaves a
// sink that silently drops its entries.
class FileSink : public Sink {
public:
    // With `keepExisting`, an existing file is kept and appended to;
    // otherwise it is truncated.
    FileSink(const std::string& path, bool keepExisting);
    // The file `name` of the open folder `folder` (a descriptor, reached
    // by the caller), never through the folder's path.
    FileSink(int folder, const std::string& name, bool keepExisting);
    ~FileSink() override;

    bool IsOpen() const { return file_ != nullptr; }

    void Write(const Entry& entry) override;
    void Start() override {}
    void Stop() override {}
    void Flush() override;
    void Log(const Entry& entry) override { Write(entry); }

private:
    std::unique_ptr<std::streambuf> file_;
    std::unique_ptr<std::ostream> stream_;
    std::unique_ptr<Sink> inner_;
};

}  // namespace log
}  // namespace hcy
