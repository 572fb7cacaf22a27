// A run's analytics against the intake and pixel stand-ins: the settings
// point at them, the bootstrapper services and the clocks are fakes, and
// Received() ends the manager (its worker sends everything queued) and
// gives the intake's reports decoded from its JSON lines.
#pragma once

#include "analytics/manager/analytics_manager.h"
#include "analytics/report/report_clock.h"
#include "analytics/report/report_services.h"
#include "json/reader.h"
#include "json/typed_access.h"
#include "platform/settings.h"
#include "tools/standins/analytics_pixel.h"
#include "tools/standins/report_intake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace analyticstest {

// One report as the intake decoded it: its type and each field present,
// as text ("2254", "true", "setup-start").
struct Received {
    std::string type;
    // A field missing from the report has no entry here, so comparing whole maps catches missing
    // and additional fields as well as wrong values.
    std::map<std::string, std::string> fields;
};

// A line without "message" gives a report with no fields. Problems are recorded as non-fatal test
// failures, so the remaining lines are still decoded.
inline Received DecodeLine(const std::string& line) {
    json::Object document;
    json::Reader::Read(document, line);
    Received report;
    EXPECT_TRUE(JsonTryGet<std::string>(document, "type", report.type)) << line;
    auto message = document.FindMemberConst("message");
    if (message == document.end()) return report;
    for (const auto& member : message->element.CastToObject()) {
        const json::Object& fields = message->element.CastToObject();
        std::string text;
        bool flag = false;
        std::int64_t number = 0;
        // The kinds are tried in turn: text, then bool, then integer. The first branch is empty
        // because a successful read has already filled in text.
        if (JsonTryGet<std::string>(fields, member.name, text)) {
        } else if (JsonTryGet<bool>(fields, member.name, flag)) {
            text = flag ? "true" : "false";
        } else if (JsonTryGet<std::int64_t>(fields, member.name, number)) {
            text = std::to_string(number);
        } else {
            // The field is still stored, with empty text, so a later comparison shows its name
            // too.
            ADD_FAILURE() << "field of unexpected kind: " << member.name;
        }
        report.fields[member.name] = text;
    }
    return report;
}

class ReportFixture : public ::testing::Test {
protected:
    static constexpr int64_t kNowMicros = 1356000000123456;

    void SetUp() override {
        // The reports' state is static and outlives a manager, so it is reset before a test as
        // well as after it; otherwise a step or session could leak from one test into the next.
        hcq::analytics::AnalyticsManager::ResetForTesting();
        Platform::SetSettingOverride([this](const std::string& name) -> std::optional<std::string> {
            if (name == "ReportIntakeHost") return std::string("127.0.0.1");
            if (name == "ReportIntakePort") return std::to_string(intake.Port());
            if (name == "ReportIntakePath") return intake.Path();
            if (name == "AnalyticsHost") return pixel.Host();
            if (name == "AnalyticsAccount") return std::string("UA-TEST-1");
            if (name == "AnalyticsSiteDomain") return std::string("example.org");
            if (name == "AnalyticsDomainHash") return std::string("4711");
            return std::nullopt;
        });
        hcq::analytics::ReportServices services;
        // The region ends up in the page view's host name: deDE gives EU, and so "eu.example.org".
        services.regionForLocale = [](const std::string& locale) { return locale == "deDE" ? "EU" : "US"; };
        services.userUuid = [] { return std::string("0F3C-UUID"); };
        services.bootstrapperErrorCode = [](int32_t n) { return Code("BTS", n); };
        services.agentErrorCode = [](int32_t n) { return Code("AGT", n); };
        hcq::analytics::SetReportServices(services);
        // The tick can be moved by a test to time benchmarks, while the time of day is fixed so
        // that timestamps can be compared exactly.
        hcq::analytics::SetReportClockForTesting({[this] { return tick.load(); }, [] { return kNowMicros; }});
    }

    void TearDown() override {
        // Ends the worker first: it may still be sending queued reports while the settings,
        // services and clock it could use are in place.
        manager.reset();
        hcq::analytics::SetReportClockForTesting({});
        hcq::analytics::SetReportServices({});
        Platform::SetSettingOverride({});
        hcq::analytics::AnalyticsManager::ResetForTesting();
    }

    static std::string Code(const char* component, int32_t n) {
        char text[32];
        // Eight upper-case hex digits padded with zeros: 50 with "BTS" gives VDXHLCBTS00000032.
        // The cast prints a negative code as its 32-bit pattern, and the 17 characters for a
        // three-letter component fit the buffer.
        std::snprintf(text, sizeof(text), "VDXHLC%s%08X", component, static_cast<unsigned>(n));
        return text;
    }

    // Kept out of SetUp so that a test can report before a manager exists, or choose its own
    // transfer limits.
    void StartManager(const hcq::analytics::TransferLimits& limits = {}) {
        manager = std::make_unique<hcq::analytics::AnalyticsManager>(limits);
    }

    std::vector<Received> ReceivedReports() {
        // The lines are read only after the manager is gone. A test has to make its reports before
        // this call, since none is sent afterwards unless it starts another manager.
        manager.reset();
        std::vector<Received> reports;
        for (const std::string& line : intake.Lines()) reports.push_back(DecodeLine(line));
        return reports;
    }

    // The fields every report carries: the session and the clock's time.
    static std::map<std::string, std::string> Common(const std::string& session) {
        return {{"session_id", session}, {"timestamp", std::to_string(kNowMicros)}};
    }

    Standins::ReportIntake intake;
    Standins::AnalyticsPixel pixel;
    std::unique_ptr<hcq::analytics::AnalyticsManager> manager;
    // Atomic because the clock callback may be read from a thread other than the one that moves
    // it.
    std::atomic<uint64_t> tick{5000};
};

}  // namespace analyticstest
