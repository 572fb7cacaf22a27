// Where crash reports and "Assert.log" go, and how their files are made.
// A report holds a run's threads, registers and loaded modules, and a root
// run writes it as root; in a folder that another user can change, that
// user could read it, make us write into a file of theirs, or block the
// report with a FIFO. So:
//
// - The "Errors" folder beside the program is used only when the folder
//   holding it passes the trusted-path rule (platform/trusted_path.h) for
//   the user the run acts for. Otherwise reports go to the cache folder of
//   the user the process runs as ("<cache>/Halcyra/Errors").
// - The choice is made at set-up (ChooseReportFolder): it resolves paths
//   and reads the user database, which a crash may not. It opens the
//   folder the report folders lie in by descriptor, name by name from "/"
//   through trusted links alone (root's for a run with root's rights), and
//   keeps it open, so that a crash never goes through a path that could
//   have been swapped meanwhile.
// - A report stays the process's own (mode 0600, never handed to the user
//   a run with root's rights acts for).
// - While a report is written (OpenReportFolder, CreateReportFile: system
//   calls only, async-signal-safe) each report folder is made when missing,
//   entered without following a link, and used only when it belongs to
//   root, to this process's user or to the user the run acts for, and is
//   not writable by others (unless sticky). A refused folder beside the
//   program falls back to the cache folder.
// - A report file is always new: O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK,
//   mode 0600. A name already taken (by anything: a file, a link, a FIFO)
//   gets a number ("<stem> 2<extension>") instead.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace Valdrex {
namespace Debug {

// One place reports may go: the report folders `names` (1 or 2 levels)
// below the open folder `baseFd`, whose path is `basePath`.
struct ReportFolder {
    int baseFd = -1;  // the folder's descriptor, kept for the life of the process
    std::string basePath;
    const char* names[2] = {nullptr, nullptr};
    int count = 0;
    uid_t user = static_cast<uid_t>(-1);  // the user the run acts for

    bool Valid() const { return baseFd >= 0 && count > 0; }
};

// Both places of a run: beside the program (invalid when that cannot be
// trusted) and the fallback in the cache folder (invalid when there is no
// usable cache folder either).
struct ReportFolders {
    ReportFolder preferred;
    ReportFolder fallback;
};

// Set-up (ordinary code, not in a crash): the "Errors" folder inside
// `holder` when `holder` passes the trusted-path rule, and the cache
// fallback. `reason` (when given) says why `holder` was refused. The
// descriptors are never closed: a crash may come at any time.
ReportFolders ChooseReportFolders(const std::string& holder, std::string* reason = nullptr);

// Async-signal-safe. Makes and enters the report folder of `place`; its
// descriptor (the caller closes it) or -1 when it is refused. The folder's
// path goes into `path` (at most `size` bytes with the terminator).
int OpenReportFolder(const ReportFolder& place, char* path, size_t size);

// Async-signal-safe. OpenReportFolder of the preferred place, else of the
// fallback.
int OpenAnyReportFolder(const ReportFolders& places, char* path, size_t size);

// Async-signal-safe. A new private file "<stem><extension>" in the open
// folder `folderFd` (path `folderPath`), or "<stem> N<extension>" for
// N = 2, 3, ... up to 99 while the name is taken; opened for writing. Its
// full path goes into `path`. -1 when none could be made.
int CreateReportFile(int folderFd, const char* folderPath, const char* stem, const char* extension, char* path,
                     size_t size);

// Async-signal-safe. Opens "<name>" in `folderFd` for appending when it is
// a regular file of this process's user with one link and writable by
// nobody else (a log this program keeps, like "Assert.log"); otherwise
// CreateReportFile with `name`'s stem and extension.
int OpenReportLogForAppend(int folderFd, const char* folderPath, const char* name, char* path, size_t size);

}  // namespace Debug
}  // namespace Valdrex
