// Opens a web link in the user's browser through the UrlOpener setting
// (default "xdg-open"), started directly with the link as its one
// argument; no shell ever sees the link.
#pragma once

#include <sys/types.h>

#include <string>

namespace Platform {

// True for an "http://" or "https://" link (scheme in any case) with a
// host part and no control characters; every other link is refused.
bool IsOpenableUrl(const std::string& url);

// Starts the opener program (the UrlOpener setting, one program name or
// path, looked up in PATH) as `opener url`. The caller owns the child and
// must wait for it. False, with `error`, for a refused link or a failed start.
bool StartUrlOpener(const std::string& url, pid_t* pid, std::string* error);

// Starts the opener and reaps it in the background; true once it runs.
bool OpenUrl(const std::string& url, std::string* error);

}  // namespace Platform
