// The report intake and pixel stand-ins: what they accept, refuse and log.
#include "tools/standins/analytics_pixel.h"
#include "tools/standins/report_intake.h"
#include "tests/support/temp_dir.h"

#include <analytics/schema/bootstrappersession.pb.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One request with libcurl; the status, or 0 without a response.
long Request(const std::string& url, const std::string& type, const std::string* body) {
    // The handle and the header list are released at the end. libcurl does not copy the list, so
    // it must live until the transfer is over.
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    if (!type.empty()) headers = curl_slist_append(headers, ("irrh-x-proto-message-type: " + type).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which do not mix with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning the full size tells libcurl that all data was taken; a smaller number would abort
    // the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    if (body != nullptr) {
        // libcurl keeps this pointer and does not copy, so the body must outlive the transfer. The
        // explicit size lets serialized messages contain zero bytes and makes an empty body a
        // valid POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

TEST(ReportIntakeStandin, DecodesGoodReportsAndRefusesTheRest) {
    Testing::TempDir dir;
    Standins::ReportIntake intake("/submit/HCY_APP", dir.At("intake.log"));
    HCY::BI::BootstrapperSession session;
    session.set_session_id(7);
    session.set_step("setup-start");
    session.set_is_igr_mode(false);
    const std::string good = session.SerializeAsString();
    // The literal is split because "\x05ab" would be read as one long hex escape. The length byte
    // promises 5 bytes and only 2 follow.
    const std::string broken("\x1A\x05" "ab", 4);          // length beyond the data
    // The key byte 0x48 is 9 * 8 + 0, so field 9 as a varint. The bytes are well formed, and only
    // the unknown field makes the intake refuse them.
    const std::string foreign("\x48\x01", 2);              // field 9 is not in the schema

    EXPECT_EQ(Request(intake.Url(), "HCY.BI.BootstrapperSession", &good), 200);
    EXPECT_EQ(Request(intake.Url(), "HCY.BI.BootstrapperSession", &broken), 400);
    EXPECT_EQ(Request(intake.Url(), "HCY.BI.BootstrapperSession", &foreign), 400);
    // The bytes that were accepted above are now refused because of the type header alone, first
    // with an unknown name, then with none.
    EXPECT_EQ(Request(intake.Url(), "HCY.BI.Unknown", &good), 400);
    EXPECT_EQ(Request(intake.Url(), "", &good), 400);

    // session_id appears in quotes because protobuf's JSON form writes 64-bit integers as strings.
    // is_igr_mode appears although it is false, since it was set explicitly. Refused reports leave
    // no line.
    EXPECT_EQ(intake.Lines(), (std::vector<std::string>{
                                  "{\"type\":\"HCY.BI.BootstrapperSession\",\"message\":"
                                  "{\"session_id\":\"7\",\"step\":\"setup-start\",\"is_igr_mode\":false}}"}));
    EXPECT_EQ(intake.RefusedCount(), 4u);
    EXPECT_EQ(Testing::TempDir::Read(dir.At("intake.log")), intake.Lines().at(0) + "\n");
}

TEST(ReportIntakeStandin, ScriptedFailuresAndRefusal) {
    Standins::ReportIntake intake;
    Standins::Answer failed;
    failed.status = 500;
    // The answers are used in order, one for each request; the default Answer gives the 200 of the
    // second.
    intake.Script({failed, Standins::Answer{}});
    // Zero bytes are a valid message with no field set, so the intake can decode them.
    const std::string empty;
    EXPECT_EQ(Request(intake.Url(), "HCY.BI.BootstrapperSession", &empty), 500);
    EXPECT_EQ(Request(intake.Url(), "HCY.BI.BootstrapperSession", &empty), 200);
    EXPECT_EQ(intake.Lines().size(), 2u);  // both decoded; the first was answered 500
    intake.Refuse();
    EXPECT_EQ(Request(intake.Url(), "HCY.BI.BootstrapperSession", &empty), 0);
}

TEST(AnalyticsPixelStandin, DecodesEachParameter) {
    Standins::AnalyticsPixel pixel;
    // Covers the forms a query takes: %2F and %20 are decoded, "(c*a)" passes unchanged, and
    // "flag" without an equals sign becomes a name with an empty value.
    EXPECT_EQ(Request("http://" + pixel.Host() + "/__utm.gif?utmwv=5.3.9&utmp=%2FAPP%2Fa%20b%2F&utme=5(c*a)&flag",
                      "", nullptr),
              200);
    // The escape "%2" lacks its second digit. The request still gets 200, and only the wellFormed
    // mark of the recorded hit tells the difference.
    EXPECT_EQ(Request("http://" + pixel.Host() + "/__utm.gif?utmp=%2", "", nullptr), 200);
    const auto hits = pixel.Hits();
    // Stops here on a wrong count, because the lines below index both hits.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_TRUE(hits[0].wellFormed);
    EXPECT_EQ(hits[0].parameters, (std::vector<std::pair<std::string, std::string>>{
                                      {"utmwv", "5.3.9"}, {"utmp", "/APP/a b/"}, {"utme", "5(c*a)"}, {"flag", ""}}));
    EXPECT_FALSE(hits[1].wellFormed);
    EXPECT_EQ(pixel.Lines().at(0), "{\"utmwv\":\"5.3.9\",\"utmp\":\"/APP/a b/\",\"utme\":\"5(c*a)\",\"flag\":\"\"}");
}

}  // namespace
