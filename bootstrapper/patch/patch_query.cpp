#include "bootstrapper/patch/patch_query.h"

#include <algorithm>

#include "bootstrapper/patch/http_post_callback.h"
#include "bootstrapper/report/analytics_reporter.h"
#include "core/url/url_download.h"
#include "core/util/run_control.h"
#include "log/log_source.h"
#include "log/log_statement.h"

namespace Bootstrapper {
namespace {

// A bound or pause under RunControl's scale.
uint64_t NsOf(uint32_t milliseconds) { return uint64_t{Valdrex::RunControl::ScaleMs(milliseconds)} * 1000000; }

}  // namespace

std::string BuildVersionQueryDocument(const std::vector<VersionRecord>& questions) {
    std::string document = "<version program=\"CLNT\">";
    for (const VersionRecord& q : questions) {
        document += "<record program=\"" + q.program.Text() + "\" component=\"" + q.component.Text() +
                    "\" version=\"" + q.version + "\" />";
    }
    document += "</version>";
    return document;
}

bool PostVersionQuery(int32_t* status, const std::string& url, const std::vector<VersionRecord>& questions,
                      PatchAnswers* answers, const PatchQueryHooks& hooks) {
    const std::string document = BuildVersionQueryDocument(questions);
    HttpPostCallback callback(document, kPatchResponseCapacity, hooks.timeoutMs);
    bool succeeded = false;
    bool stopped = false;
    bool outOfTime = false;
    int attempts = 0;
    int32_t lastStatus = 0;
    const uint64_t queryEnd = Valdrex::RunControl::NowNs() + NsOf(hooks.queryBoundMs);
    uint32_t pauseMs = hooks.retryPauseMs;
    while (attempts < kPatchQueryAttempts) {
        if (attempts > 0) {
            if (hooks.stop && hooks.stop()) {
                stopped = true;
                break;
            }
            // A pause that would reach the query's end leaves no time for
            // the attempt after it.
            if (Valdrex::RunControl::NowNs() + NsOf(pauseMs) >= queryEnd) {
                outOfTime = true;
                break;
            }
            if (hooks.beforeRetry) hooks.beforeRetry(attempts + 1);
            if (pauseMs > 0) {
                Valdrex::RunControl::SleepMs(Valdrex::RunControl::ScaleMs(pauseMs));
                pauseMs = std::min(pauseMs * 2, hooks.retryPauseMs * 8);
                if (hooks.stop && hooks.stop()) {
                    stopped = true;
                    break;
                }
            }
        }
        ++attempts;
        callback.SetDeadline(std::min(Valdrex::RunControl::NowNs() + NsOf(hooks.attemptBoundMs), queryEnd));
        const bool ran = hooks.download ? hooks.download(url.c_str(), &callback)
                                        : Valdrex::URL::DownloadURL(url.c_str(), &callback);
        lastStatus = callback.Status();
        // Cut short by its deadline, not by the user: the attempt timed out.
        if (lastStatus == Valdrex::URL::DOWNLOAD_CANCELLED && callback.Overran() &&
            !Valdrex::RunControl::QuitRequested()) {
            lastStatus = Valdrex::URL::DOWNLOAD_TIMED_OUT;
        }
        if (status != nullptr) *status = lastStatus;
        if (ran && lastStatus == Valdrex::URL::DOWNLOAD_SUCCESS) {
            succeeded = true;
            if (!callback.Body().empty() && answers != nullptr) {
                PatchAnswers parsed;
                if (ParsePatchReply(callback.Body(), questions, &parsed)) *answers = std::move(parsed);
            }
            break;
        }
        // A request refused before it was made delivers no completion; its
        // status then still reads as the last one (0 on the first attempt),
        // which must not count as success.
        if (!ran && lastStatus == Valdrex::URL::DOWNLOAD_SUCCESS) {
            lastStatus = Valdrex::URL::DOWNLOAD_FAILED;
            if (status != nullptr) *status = lastStatus;
        }
        callback.ResetResponse();
        if (lastStatus == Valdrex::URL::DOWNLOAD_TIMED_OUT) callback.SetHttpStatus(-1);
    }

    // A query the user ended (the last attempt cancelled by the quit, or no
    // further attempt made) is no failure of the service: it is not
    // reported, and its status says it was cancelled.
    if (!succeeded && (stopped || lastStatus == Valdrex::URL::DOWNLOAD_CANCELLED)) {
        stopped = true;
        lastStatus = Valdrex::URL::DOWNLOAD_CANCELLED;
        if (status != nullptr) *status = lastStatus;
    }
    if (outOfTime) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_WARNING)
            << "Patch service query - no answer within " << hooks.queryBoundMs / 1000 << " s; giving up after "
            << attempts << " attempts";
    }
    if (!succeeded && !stopped && hooks.reporter != nullptr) {
        const std::string message = callback.HttpStatus() != 0
                                        ? "http_patch_status_" + std::to_string(callback.HttpStatus())
                                        : "http_patch_error_" + std::to_string(lastStatus);
        hooks.reporter->ReportError(kInvisibleErrorReport, message, url);
    }

    std::string& body = callback.MutableBody();
    body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
    auto& log = hcy::log::MainSource();
    HCY_LOG(log, hcy::log::LEVEL_DEBUG) << "Post to patch service "
                                        << (succeeded ? "succeeded" : stopped ? "ended by the quit" : "failed")
                                        << " after " << attempts << " attempts." << " url=" << url
                                        << " status=" << lastStatus;
    HCY_LOG(log, hcy::log::LEVEL_DEBUG) << "Version query post data: " << document;
    HCY_LOG(log, hcy::log::LEVEL_DEBUG) << "Version query response: " << body;
    return succeeded;
}

}  // namespace Bootstrapper
