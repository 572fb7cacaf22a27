// Opens a web link in the user's browser through the UrlOpener setting
// (default "xdg-open"), started directly with the link as its one
// argument; no shell ever sees the link.
#pragma once

#include <memory>
#include <string>

namespace Platform {

class ChildProcess;

// True for an "http://" or "https://" link (scheme in any case) with a
// host part and no control characters; every other link is refused.
bool IsOpenableUrl(const std::string& url);

// Starts the opener program (the UrlOpener setting, one program name or
// path, looked up in PATH) as `opener url`, like every child of ours with
// no blocked signals and no descriptor but the standard streams; it is
// reaped in the background whether or not the caller watches `child`.
// False, with `error`, for a refused link or a failed start.
bool StartUrlOpener(const std::string& url, std::shared_ptr<ChildProcess>* child, std::string* error);

// Starts the opener without watching it; true once it runs.
bool OpenUrl(const std::string& url, std::string* error);

}  // namespace Platform
