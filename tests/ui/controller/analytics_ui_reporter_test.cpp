/*
 * Checks that what the screens report through AnalyticsUiReporter leaves the analytics manager as
 * the right reports, in the right order. The manager has to be started before the reporter is
 * used. One run is then played through, with a timed benchmark, an install step, two errors and an
 * exit, and ended by Stop. The received reports and page hits are compared field by field.
 */
#include "ui/controller/analytics_ui_reporter.h"

#include "tests/analytics/report/report_fixture.h"

#include <gtest/gtest.h>

namespace {

using analyticstest::Received;
using Bootstrapper::AnalyticsUiReporter;
using Bootstrapper::UiReporter;

class AnalyticsUiReporterTest : public analyticstest::ReportFixture {};

TEST_F(AnalyticsUiReporterTest, EveryReportOfTheScreensReachesAnalytics) {
    StartManager();
    hcq::analytics::AnalyticsManager::Start("enUS", "9", false, true, "VCVR");
    AnalyticsUiReporter reporter;
    {
        std::unique_ptr<UiReporter::Benchmark> landing = reporter.StartBenchmark("UISTATE_RUNNING_INSTALL_INIT");
        ASSERT_TRUE(landing);
        reporter.ReportInstall("install-landing", "/landing/", 4100, -1);
        // The benchmark ends with this block, so the fixture's clock moved here becomes its
        // duration of 250. That is also why it arrives after the install report made inside the
        // block.
        tick += 250;
    }
    reporter.ReportError(UiReporter::kErrorImpression, "VDXHLCBTS0000000A", "");
    reporter.ReportError(UiReporter::kErrorClickThrough, "VDXHLCBTS0000000A", "");
    reporter.ReportExit("error");
    reporter.Stop();

    const std::vector<Received> reports = ReceivedReports();
    ASSERT_EQ(reports.size(), 6u);
    EXPECT_EQ(reports[1].type, "HCY.BI.BootstrapperInstallReport");
    EXPECT_EQ(reports[1].fields.at("step"), "install-landing");
    EXPECT_EQ(reports[1].fields.at("retail_agent_version"), "4100");
    EXPECT_EQ(reports[2].type, "HCY.BI.BootstrapperBenchmark");
    EXPECT_EQ(reports[2].fields.at("name"), "UISTATE_RUNNING_INSTALL_INIT");
    EXPECT_EQ(reports[2].fields.at("duration"), "250");
    EXPECT_EQ(reports[3].fields.at("error_type"), "bootstrapper error-impression");
    EXPECT_EQ(reports[3].fields.at("error_message"), "VDXHLCBTS0000000A");
    EXPECT_EQ(reports[4].fields.at("error_type"), "bootstrapper error-click-through");
    EXPECT_EQ(reports[5].type, "HCY.BI.BootstrapperSession");
    EXPECT_EQ(reports[5].fields.at("step"), "setup-stop");
    bool exitPage = false;
    // The path joins the exit reason given to ReportExit with the "VCVR" and "enUS" given to
    // Start. A single matching hit is enough, wherever it lies among the others.
    for (const auto& hit : pixel.Hits()) exitPage |= hit.Parameter("utmp") == "/APP/bootstrapper/exit/error/VCVR_enUS_setup/";
    EXPECT_TRUE(exitPage);
}

}  // namespace
