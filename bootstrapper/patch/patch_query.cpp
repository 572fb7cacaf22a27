#include "bootstrapper/patch/patch_query.h"

#include <algorithm>

#include "bootstrapper/patch/http_post_callback.h"
#include "bootstrapper/report/analytics_reporter.h"
#include "core/url/url_download.h"
#include "log/log_source.h"
#include "log/log_statement.h"

namespace Bootstrapper {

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
    int attempts = 0;
    int32_t lastStatus = 0;
    while (attempts < kPatchQueryAttempts) {
        if (attempts > 0) {
            if (hooks.stop && hooks.stop()) {
                stopped = true;
                break;
            }
            if (hooks.beforeRetry) hooks.beforeRetry(attempts + 1);
        }
        ++attempts;
        const bool ran = hooks.download ? hooks.download(url.c_str(), &callback)
                                        : Valdrex::URL::DownloadURL(url.c_str(), &callback);
        lastStatus = callback.Status();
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
