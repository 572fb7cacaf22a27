/*
 * Installs the bootstrapper's report services, takes a copy and checks the region and error code
 * lookups through it.
 */
#include "bootstrapper/analytics/analytics_services.h"

#include "analytics/report/report_services.h"

#include <gtest/gtest.h>

namespace {

TEST(AnalyticsServices, ReportsGetTheBootstrappersRegionsAndCodes) {
    Bootstrapper::InstallAnalyticsServices();
    const hcq::analytics::ReportServices services = hcq::analytics::GetReportServices();
    // The services are global, so they are cleared before any check can end the test.
    hcq::analytics::SetReportServices({});
    ASSERT_TRUE(services.regionForLocale && services.userUuid && services.bootstrapperErrorCode &&
                services.agentErrorCode);
    EXPECT_EQ(services.regionForLocale("deDE"), "EU");
    EXPECT_EQ(services.regionForLocale("xxXX"), "US");
    // The number is written as eight hexadecimal digits: 50 is 0x32, and 1008 below is 0x3F0.
    EXPECT_EQ(services.bootstrapperErrorCode(50), "VDXHLCBTS00000032");
    EXPECT_EQ(services.agentErrorCode(1008), "VDXHLCAGT000003F0");
}

}  // namespace
