// The core library's report writers, run by its error dispatch: the report
// file "<stamp> Crash.txt" or "<stamp> Error.txt" in the record's errors
// folder, made of named blocks (the crash report's block format) and a text
// report, and the pieces it is made of: line writers and a memory dump.
//
//   block        "<" name ":>\r\n" value "\r\n" "<:" name ">\r\n" "\r\n" (one write)
//   line         at most 509 characters, then "\r\n"
//   memory dump  "%08X: " address, four groups "%02X %02X %02X %02X  ", the
//                16 bytes as characters ("." when not printable); a line
//                that cannot be read ends "<can't read from this address>"
//                and the dump stops
// The report shows every thread: the faulting one (from the record's
// registers) or the calling one first, then the others, each held still
// with the core's thread hold (thread_hold.h) while its stack is copied.
// Module lines carry the image's GNU build id as its 16-byte UUID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/debug/error_dispatch.h"
#include "core/file/file_types.h"

namespace Valdrex {
namespace Debug {

class ILogWriter {
public:
    virtual ~ILogWriter() = default;
    virtual void WriteLine(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// Lines to a descriptor.
class FileLogWriter : public ILogWriter {
public:
    explicit FileLogWriter(int fd) : m_fd(fd) {}
    void WriteLine(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    int m_fd;
};

// Lines and blocks to a file opened through the file API.
class VigilorReport : public ILogWriter {
public:
    explicit VigilorReport(File::FileHandle* file) : m_file(file) {}
    void WriteLine(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    bool WriteBlock(const char* name, const std::string& value);
    bool WriteRaw(const std::string& text);

private:
    File::FileHandle* m_file;
};

// The memory dump lines of `length` bytes at `address`.
void DumpMemory(ILogWriter* writer, uint64_t address, size_t length);

// The report file writer of the error dispatch.
void WriteReportFile(ErrorRecord* record);

// The text report (flags 0x10000 registers, 0x80000 stack trace, 0x400000
// modules, 0x100000 code dump, 0x200000 stack dump; 0 or bit 0: all that
// the record allows).
void WriteTextReport(ILogWriter* writer, const ErrorRecord* record, uint32_t flags);

}  // namespace Debug
}  // namespace Valdrex
