// One crash report file in the "Errors" folder and its named blocks. The
// file is written while a crash is handled and the other threads are held,
// so everything here uses plain system calls on its own descriptor and
// fixed buffers: no allocation, no lock, nothing of the file stack.
//
// Block layout (one write each):
//   "<" name ":>\r\n" value "\r\n" "<:" name ">\r\n" "\r\n"
// Raw text is written unchanged. The folder and the file follow
// core/debug/report_folder.h: a trusted "Errors" folder (else the user's
// cache), never a link, and always a new file of mode 0600; a name already
// taken (a report of the same second, or anything another user planted)
// gets a number instead ("... Crash 2.txt").
// File name: "YYYY-MM-DD HH.MM.SS Crash.txt" in local time.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "core/debug/report_folder.h"

namespace Valdrex {
namespace Debug {

// "%04d-%02d-%02d %02d.%02d.%02d" of a local time given as seconds since
// 1970 plus the zone's offset.
void FormatReportTimeStamp(int64_t localSeconds, char* out, size_t size);

// The report time stamp: the local time of the first call, formatted as
// above into a 20-byte buffer and reused by every later call, so all
// reports of a process share one name. `utcOffsetSeconds` is the zone's
// offset, read before any crash (the zone database is no place for a
// signal handler). Async-signal-safe.
const char* GetReportTimeStamp(int64_t utcOffsetSeconds);
// For tests: the next call makes the stamp anew, as the first of a process.
void ResetReportTimeStampForTests();

// The folder part of `folderAndName` up to its last "/", then the stamp, a
// blank and the file name ("/x/Errors/Crash.txt" -> "/x/Errors/<stamp> Crash.txt").
void MakeReportFileName(const char* folderAndName, const char* stamp, char* out, size_t size);

class CrashReportFile {
public:
    CrashReportFile() = default;
    ~CrashReportFile() { Close(); }
    CrashReportFile(const CrashReportFile&) = delete;
    CrashReportFile& operator=(const CrashReportFile&) = delete;

    // Makes the report folder of `places` when missing and creates the
    // report named after `stamp` inside it. The file stays this process's
    // (0600): a run with root's rights never hands it to the user it acts
    // for. Async-signal-safe.
    bool Open(const ReportFolders& places, const char* stamp);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    const char* Path() const { return m_path; }

    bool WriteField(const char* name, const char* value, size_t length);
    bool WriteField(const char* name, const char* value);
    bool WriteText(const char* text, size_t length);
    bool WriteText(const char* text);

private:
    bool WriteAll(const iovec* parts, int count);

    int m_fd = -1;
    char m_path[1024] = {};
};

}  // namespace Debug
}  // namespace Valdrex
