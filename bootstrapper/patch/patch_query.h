// One version query to the patch service: the request document, up to 10
// POST attempts, the reply parsed into answers, one analytics error report
// when every attempt failed (none when the user quit), and the log lines of
// the query.
//
// Every wait of a query ends: an attempt ends on its idle time-out and on
// a bound on its whole time (a service that trickles its answer a byte at
// a time never goes idle), which counts as a time-out; failed attempts are
// a pause apart (500 ms, doubling up to 4 s), so that ten refused
// connections are not spent in a few milliseconds; and the query as a whole
// ends within kPatchQueryBoundMs (two minutes): no attempt starts, and no
// attempt runs, past it. Times come from RunControl (clock, quit-aware
// sleep, and its scale for the bounds and pauses), so tests run them on
// their own clock.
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
// As long as the idle time-out: a trickling answer gets no longer than a silent one.
constexpr uint32_t kPatchAttemptBoundMs = 60000;
constexpr uint32_t kPatchQueryBoundMs = 120000;
// The pause before the second attempt; each later one doubles, up to eight times this.
constexpr uint32_t kPatchRetryPauseMs = 500;

// What a query runs on. The defaults are the real ones; tests put in their
// own transport, time-out, pause and stop test so that ten failures take
// milliseconds.
struct PatchQueryHooks {
    // Runs one request; null uses Valdrex::URL::DownloadURL.
    std::function<bool(const char* url, Valdrex::URL::DownloadCallback* callback)> download;
    // Idle time-out of each attempt.
    uint32_t timeoutMs = 60000;
    // Bound on the whole time of each attempt, and of the query.
    uint32_t attemptBoundMs = kPatchAttemptBoundMs;
    uint32_t queryBoundMs = kPatchQueryBoundMs;
    // The first pause between attempts (0: none).
    uint32_t retryPauseMs = kPatchRetryPauseMs;
    // Called before every attempt after the first with its number (2..10),
    // before its pause.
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
