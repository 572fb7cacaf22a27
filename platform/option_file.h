// The one rule for reading the option file beside the application (the
// launch options and the agent client both read it): whoever can change it
// steers the run, and a run with administrator rights would then act for
// them, so such a run reads it only when root owns it and nobody else may
// write it, and only from a folder that passes the trust rule of
// platform/trusted_path.h (whoever may change the folder decides which file
// sits there). The check and the read are made on the same open file, and
// a link at the file's name is never followed: its maker chose the file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Platform {

// Largest option file read; a larger one counts as absent.
constexpr uint64_t kMaxOptionFileBytes = 1024 * 1024;

struct OptionFileText {
    std::string text;
    // True when the file passed the rule: `trustedOwner` owns it and only
    // its owner may write it.
    bool trusted = false;
};

enum class OptionFileResult {
    Read,     // `out` holds the file
    Absent,   // missing, empty, no regular file, a link (without administrator rights), too large or unreadable
    Refused,  // present, but this run has administrator rights and the file or its folder fails the rule
};

// Reads the option file at `path` for a run with (`administrator`) or
// without administrator rights. `trustedOwner` is root's uid; tests pass
// their own.
OptionFileResult ReadOptionFile(const std::string& path, bool administrator, uid_t trustedOwner, OptionFileText* out);

}  // namespace Platform
