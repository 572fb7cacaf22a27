// HTTP requests of the core library. A DownloadCallback
// (download_callback.h) describes one request completely and receives its
// events; DownloadURL runs it on the calling thread or on the module's
// request thread.
#pragma once

#include "core/url/download_callback.h"

namespace Valdrex {
namespace URL {

// Runs one request for `url` (http or https). Synchronous: true only when
// the answer was 2xx, its body fit kMaxSynchronousBodyBytes and OnData
// accepted it. Asynchronous: true when
// the request was handed to the request thread; the callback must then stay
// alive until OnComplete. False before any request is made (a URL that does
// not parse or is not http/https, a reversed or negative byte range, a
// method or header that would break the request) delivers nothing.
bool DownloadURL(const char* url, DownloadCallback* callback);

// Starts libcurl's global state. The core's static initialisation calls it,
// before any thread exists; calling it again does nothing.
void Initialize();

}  // namespace URL
}  // namespace Valdrex
