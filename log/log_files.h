// The program's log files: switching file logging on, their time-stamped
// names, and the clean-up of old and surplus files.
#pragma once

#include <string>
#include <vector>

namespace hcy {
namespace log {

// Turns logging on and registers a FileSink on the time-stamped form of
// `directory`/`name` (see MakeLogFileName). Called once per run.
void InitializeFileLogging(const std::string& directory, const std::string& name);

// The same in the open folder `folder` (a descriptor the caller reached
// and keeps), where the sink is registered only when its file could be
// opened: false, with logging left as it was, otherwise, so that the
// caller may try another place.
bool InitializeFileLoggingAt(int folder, const std::string& name);

// Inserts "-" and the current UTC time in ISO basic form
// (20140506T070809, with ".ffffff" when the microseconds are not zero)
// before the extension of the path's last component, or appends them when
// that component has no extension: logs/x.log -> logs/x-20140506T070809.log.
std::string MakeLogFileName(const std::string& path);

// Removes from `directory` the log files of the given base names (names
// that begin with a base name and end in ".log", case ignored) that are
// older than 14 days, and all but the newest 15 of each base name. Only
// regular files are touched; symbolic links are never followed. Each
// removal is logged through "Main"; nothing is reported.
void RemoveOldLogFiles(const std::string& directory, const std::vector<std::string>& baseNames);

// The same in the open folder `folder`: listed and removed from through
// the descriptor alone (unlinkat), never through the folder's path.
void RemoveOldLogFilesAt(int folder, const std::vector<std::string>& baseNames);

}  // namespace log
}  // namespace hcy
