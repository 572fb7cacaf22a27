// One version query to the patch service: the request document, up to 10
// POST attempts one right after the other, the reply parsed into answers,
// one analytics error report when every attempt failed (none when the user
// quit), and the log lines of the query.
//
// Request document (no declaration, no white space, values not escaped:
// they are the program's own codes):
//     <version program="CLNT"><record program="P" component="C" version="V" />...</version>
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bootstrapper/patch/patch_reply_parser.h"
#include "bootstrapper/patch/version_record.h"
#include "core/url/download_callback.h"

namespace Bootstrapper {

class AnalyticsReporter;

constexpr int kPatchQueryAttempts = 10;
constexpr size_t kPatchResponseCapacity = 4096;

// What a query runs on. The defaults are the real ones; tests put in their
// own transport, time-out, pause and stop test so that ten failures take
// milliseconds.
struct PatchQueryHooks {
    // Runs one request; null uses Valdrex::URL::DownloadURL.
    std::function<bool(const char* url, Valdrex::URL::DownloadCallback* callback)> download;
    // Idle time-out of each attempt.
    uint32_t timeoutMs = 60000;
    // Called before every attempt after the first with its number (2..10);
    // null: the next attempt follows at once.
    std::function<void(int attempt)> beforeRetry;
    // Asked before every attempt after the first; true gives up (the user
    // quit): the query ends cancelled, and is not reported.
    std::function<bool()> stop;
    // Receives the report of a query whose attempts all failed; null sends
    // none.
    AnalyticsReporter* reporter = nullptr;
};

std::string BuildVersionQueryDocument(const std::vector<VersionRecord>& questions);

// True when an attempt succeeded (the request returned true with status
// 0); `answers` then holds what the reply answered (empty when it did not
// parse). `status` is the last attempt's download status; a query the quit
// ended (by `hooks.stop` or by cancelling its request) gives false with
// status DOWNLOAD_CANCELLED and sends no report.
bool PostVersionQuery(int32_t* status, const std::string& url, const std::vector<VersionRecord>& questions,
                      PatchAnswers* answers, const PatchQueryHooks& hooks = PatchQueryHooks());

}  // namespace Bootstrapper
