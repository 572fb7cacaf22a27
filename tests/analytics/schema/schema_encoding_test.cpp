// The report messages encode in the standard wire format: only fields that
// were set, in field order.
#include <analytics/schema/bootstrapperbenchmark.pb.h>
#include <analytics/schema/bootstrappererror.pb.h>
#include <analytics/schema/bootstrappersession.pb.h>
#include <analytics/schema/installreport.pb.h>
#include <analytics/schema/selfPatch.pb.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

TEST(SchemaEncoding, SessionWithIdAndStepIsFiveBytes) {
    HCY::BI::BootstrapperSession session;
    session.set_session_id(1);
    session.set_step("a");
    EXPECT_EQ(session.SerializeAsString(), Bytes({0x08, 0x01, 0x1A, 0x01, 0x61}));
}

TEST(SchemaEncoding, OnlySetFieldsAreWritten) {
    HCY::BI::BootstrapperInstallReport report;
    EXPECT_EQ(report.SerializeAsString(), "");
    report.set_is_bootstapper_setup(false);  // a false bool is present
    report.set_retail_agent_version(-1);     // negative int32: ten-byte varint
    EXPECT_EQ(report.SerializeAsString(),
              Bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x30, 0x00}));
}

TEST(SchemaEncoding, TypeNamesTravelInThePackage) {
    EXPECT_EQ(HCY::BI::BootstrapperSession::descriptor()->full_name(), "HCY.BI.BootstrapperSession");
    EXPECT_EQ(HCY::BI::BootstrapperError::descriptor()->full_name(), "HCY.BI.BootstrapperError");
    EXPECT_EQ(HCY::BI::BootstrapperInstallReport::descriptor()->full_name(), "HCY.BI.BootstrapperInstallReport");
    EXPECT_EQ(HCY::BI::BootstrapperSelfPatch::descriptor()->full_name(), "HCY.BI.BootstrapperSelfPatch");
    EXPECT_EQ(HCY::BI::BootstrapperBenchmark::descriptor()->full_name(), "HCY.BI.BootstrapperBenchmark");
}

TEST(SchemaEncoding, BenchmarkFieldsInNumberOrder) {
    HCY::BI::BootstrapperBenchmark benchmark;
    benchmark.set_duration(300);
    benchmark.set_name("S");
    benchmark.set_session_id(2);
    EXPECT_EQ(benchmark.SerializeAsString(), Bytes({0x08, 0x02, 0x22, 0x01, 'S', 0x28, 0xAC, 0x02}));
}

}  // namespace
