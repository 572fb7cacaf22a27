// The process-wide connection cache of the URL module: every request's
// libcurl handle shares it, so that a request to a server just used goes
// over the same connection (as the platform's URL loading does) instead of
// a new one. Its locks make it safe across the request threads and the
// threads that run synchronous requests.
#pragma once

#include <curl/curl.h>

namespace Valdrex {
namespace URL {
namespace Detail {

// Made on first use; lives until the process ends. Null when libcurl could
// not make it (requests then open their own connections).
CURLSH* SharedConnections();

}  // namespace Detail
}  // namespace URL
}  // namespace Valdrex
