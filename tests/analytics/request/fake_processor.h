// A request processor for sink tests: records every request a sink makes
// (URL, method, headers, body, redirect switch) and the jobs it queues,
// without any network or thread.
#pragma once

#include "analytics/request/analytics_request.h"
#include "analytics/request/request_processor.h"

#include <boost/make_shared.hpp>

#include <string>
#include <utility>
#include <vector>

namespace analyticstest {

class FakeRequest : public hcq::analytics::http::Request {
public:
    FakeRequest(std::string url, int32_t method) : url(std::move(url)), method(method) {}

    void Prepare() override { ++prepared; }
    void DisableRedirects() override { redirectsDisabled = true; }
    void AddHeader(const std::string& name, const std::string& value) override { headers.emplace_back(name, value); }
    void SetBody(const void* bytes, int32_t length) override {
        body.assign(static_cast<const char*>(bytes), static_cast<size_t>(length));
        contentType = "text/plain";
    }
    void Send(const hcq::analytics::http::ResponseCallback& callback) override {
        ++sent;
        hasCallback = !callback.empty();
        if (callback) callback(boost::make_shared<hcq::analytics::http::AnalyticsResponse>(answer));
    }

    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return value;
        return {};
    }

    std::string url;
    int32_t method;
    int prepared = 0;
    bool redirectsDisabled = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType;
    int sent = 0;
    bool hasCallback = false;
    int32_t answer = 204;  // the result code Send reports
};

class FakeProcessor : public hcq::analytics::RequestProcessor {
public:
    void Enqueue(const Job& job) override { jobs.push_back(job); }
    boost::shared_ptr<hcq::analytics::http::Request> CreateRequest(const std::string& url, int32_t method) override {
        auto request = boost::make_shared<FakeRequest>(url, method);
        requests.push_back(request);
        return request;
    }
    // Runs the queued jobs in order, as the worker would.
    void RunJobs() {
        for (auto& job : jobs) job();
        jobs.clear();
    }

    std::vector<boost::shared_ptr<FakeRequest>> requests;
    std::vector<Job> jobs;
};

}  // namespace analyticstest
