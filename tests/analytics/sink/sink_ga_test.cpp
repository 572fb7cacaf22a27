// The pixel sink: which reports become a hit, and the query it builds.
#include "analytics/sink/sink_ga.h"

#include "tests/analytics/request/fake_processor.h"
#include "tools/standins/analytics_pixel.h"

#include <boost/random/linear_congruential.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace hcq::analytics;

// Baseline that the expected texts below are built from. The host opens the target, siteDomain
// ends utmhn and domainHash is the first number of utmcc, so a change here breaks those literals.
PixelSettings Settings() {
    PixelSettings settings;
    settings.account = "UA-1-2";
    settings.siteDomain = "example.org";
    settings.host = "pixel.test";
    settings.domainHash = "4711";
    return settings;
}

Context SessionContext() {
    Context context;
    context.session_id = 77;
    context.locale = "enUS";
    context.region = "US";
    // The random number test repeats this literal, so change both together. Its low 32 bits,
    // 3746139097, are the part that seeds the expected draw.
    context.rngseed = 316726182236752857ull;
    return context;
}

// The leading 3 is the index that prefixes each piece of the text. The name lands in group 8, the
// value in group 9 and the 2 in group 11.
const CustomVariables kVersion = {{3, "BootstrapperVersion", 2, "1.10.2.2254"}};
const char kVersionText[] = "8(3!BootstrapperVersion)9(3!1.10.2.2254)11(3!2)";

struct Report {
    // Not explicit, so a braced list such as {"/p/", "c"} converts to a Report and trailing
    // members can be left out. An empty text or a value of -1 means "do not set this field", so
    // Hit cannot send either of them as a real value.
    Report(std::string page = {}, std::string cat = {}, std::string act = {}, std::string lab = {}, int32_t val = -1)
        : pageview(std::move(page)), category(std::move(cat)), action(std::move(act)), label(std::move(lab)), value(val) {}
    std::string pageview, category, action, label;
    int32_t value;
};

// The decoded query of the one hit `report` makes; no parameters when it
// makes none.
Standins::PixelHit Hit(const Report& report, const Context& context = SessionContext(),
                       const PixelSettings& settings = Settings()) {
    // A new sink for each call keeps the fields of one report out of the next. The hit counter is
    // not reset by this, which the counter test relies on.
    SinkGA sink(settings);
    if (!report.pageview.empty()) sink.Set(Field<std::string>{"pageview", report.pageview});
    if (!report.category.empty()) sink.Set(Field<std::string>{"category", report.category});
    if (!report.action.empty()) sink.Set(Field<std::string>{"action", report.action});
    if (!report.label.empty()) sink.Set(Field<std::string>{"label", report.label});
    if (report.value != -1) sink.Set(Field<int32_t>{"value", report.value});
    // A field that must leave no trace in the query: the parameter order test lists the exact
    // names and would show an extra one.
    sink.Set(Field<std::string>{"step", "ignored"});
    sink.Set(Field<CustomVariables>{"custom_variables", kVersion});
    sink.SetContext(context);
    analyticstest::FakeProcessor processor;
    sink.Dispatch(&processor);
    // The empty hit has an empty target, which is what the tests for unsent reports check. The
    // return also protects the requests[0] accesses below.
    if (processor.requests.empty()) return {};
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion needs a function that
    // returns void.
    EXPECT_EQ(processor.requests.size(), 1u);
    EXPECT_EQ(processor.requests[0]->method, 0);
    EXPECT_EQ(processor.jobs.size(), 1u);
    return Standins::DecodePixelTarget(processor.requests[0]->url);
}

TEST(SinkGA, PagePathsAndEventTexts) {
    struct Case {
        const char* name;
        Report report;
        const char* utmp;  // decoded
        const char* utmt;
        std::string utme;  // decoded
    };
    // An event needs both category and action; a category alone stays a page view. With "c", "a"
    // and value 5 the event text is 5(c*a)(5), followed directly by the custom variables. A path
    // gains the slashes it lacks, and an event without a page still gets the bare prefix as its
    // path.
    const Case cases[] = {
        {"page", {"/setup-start/"}, "/APP/bootstrapper/setup-start/", "", kVersionText},
        {"page without slash", {"landing"}, "/APP/bootstrapper/landing/", "", kVersionText},
        {"event", {"", "bootstrapper error-impression", "Boom"}, "/APP/bootstrapper/", "event",
         std::string("5(bootstrapper error-impression*Boom)") + kVersionText},
        {"event with label", {"", "c", "a", "x"}, "/APP/bootstrapper/", "event", std::string("5(c*a*x)") + kVersionText},
        {"event with value", {"/p/", "c", "a", "", 5}, "/APP/bootstrapper/p/", "event", std::string("5(c*a)(5)") + kVersionText},
        {"category alone is a page view", {"/p/", "c"}, "/APP/bootstrapper/p/", "", kVersionText},
    };
    for (const Case& c : cases) {
        const Standins::PixelHit hit = Hit(c.report);
        EXPECT_TRUE(hit.wellFormed) << c.name;
        EXPECT_EQ(hit.Parameter("utmp"), c.utmp) << c.name;
        // For a page view utmt is empty but still in the query, as the parameter order test shows.
        EXPECT_EQ(hit.Parameter("utmt"), c.utmt) << c.name;
        EXPECT_EQ(hit.Parameter("utme"), c.utme) << c.name;
    }
}

TEST(SinkGA, EncodedTextsOnTheWire) {
    SinkGA sink(Settings());
    sink.Set(Field<std::string>{"category", "bootstrapper error-impression"});
    sink.Set(Field<std::string>{"action", "Boom"});
    sink.Set(Field<CustomVariables>{"custom_variables", kVersion});
    sink.SetContext(SessionContext());
    // Built directly instead of through Hit, because decoding would hide which characters were
    // escaped.
    const std::string url = sink.BuildUrl(1, 2);
    EXPECT_NE(url.find("&utmp=%2FAPP%2Fbootstrapper%2F&"), std::string::npos) << url;
    // The parentheses, the exclamation marks and the star between category and action stay literal
    // as separators, while the space inside the category becomes %20.
    EXPECT_NE(url.find("&utme=5(bootstrapper%20error-impression*Boom)8(3!BootstrapperVersion)9(3!1.10.2.2254)11(3!2)"),
              std::string::npos)
        << url;
    // The sink keeps its earlier fields after building a URL, so only the label is added. The star
    // that joins it to the action is escaped as %2A, unlike the one after the category; once
    // decoded, the two look the same.
    sink.Set(Field<std::string>{"label", "x"});
    EXPECT_NE(sink.BuildUrl(1, 2).find("&utme=5(bootstrapper%20error-impression*Boom%2Ax)"), std::string::npos);
}

TEST(SinkGA, EveryValueIsEncoded) {
    Context context = SessionContext();
    context.locale = "en&US";
    context.region = "U S";
    PixelSettings settings = Settings();
    settings.account = "UA 1&x";
    const Standins::PixelHit hit = Hit({"/a b&c=d#e/", "cat&x=1", "act#", "l*b"}, context, settings);
    EXPECT_TRUE(hit.wellFormed);
    EXPECT_EQ(hit.target.find(' '), std::string::npos);
    // A raw # would start the URL's fragment and cut off the parameters after it.
    EXPECT_EQ(hit.target.find('#'), std::string::npos);
    EXPECT_EQ(hit.Parameter("utmul"), "en&US");
    // The region is put in lower case before it becomes the host prefix: "U S" gives "u s.".
    EXPECT_EQ(hit.Parameter("utmhn"), "u s.example.org");
    EXPECT_EQ(hit.Parameter("utmac"), "UA 1&x");
    EXPECT_EQ(hit.Parameter("utmp"), "/APP/bootstrapper/a b&c=d#e/");
    EXPECT_EQ(hit.Parameter("utme"), std::string("5(cat&x=1*act#*l*b)") + kVersionText);
    // Unescaped, the "&x=1" in the category or the "&x" in the account would appear as a parameter
    // x, and the "&c=d" in the page as a parameter c.
    EXPECT_FALSE(hit.Has("x"));
    EXPECT_FALSE(hit.Has("c"));
}

TEST(SinkGA, QueryParametersInOrder) {
    const Standins::PixelHit hit = Hit({"/setup-start/"});
    std::vector<std::string> names;
    for (const auto& entry : hit.parameters) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"utmwv", "utmac", "utmhn", "utmcs", "utmp", "utmul", "utms", "utmsr",
                                               "utmhid", "utmn", "utmcc", "utmu", "utmt", "utme"}));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(hit.target.rfind("http://pixel.test/__utm.gif?utmwv=5.3.9&", 0), 0u) << hit.target;
    EXPECT_EQ(hit.Parameter("utmac"), "UA-1-2");
    EXPECT_EQ(hit.Parameter("utmhn"), "us.example.org");
    EXPECT_EQ(hit.Parameter("utmcs"), "UTF-8");
    EXPECT_EQ(hit.Parameter("utmul"), "enUS");
    EXPECT_EQ(hit.Parameter("utmsr"), "0x0");
    EXPECT_EQ(hit.Parameter("utmhid"), "77");
    // 4711 is the domain hash and 77 the session id. The numbers after them come from neither
    // Settings() nor SessionContext().
    EXPECT_EQ(hit.Parameter("utmcc"), "__utma=4711.77.1333590926.1333590926.1333649525.2;+");
    EXPECT_EQ(hit.Parameter("utmu"), "q~");

    Context noRegion = SessionContext();
    noRegion.region = "";
    // An empty region must drop the dot as well, not leave ".example.org".
    EXPECT_EQ(Hit({"/p/"}, noRegion).Parameter("utmhn"), "example.org");
}

TEST(SinkGA, CounterCountsAndTheRandomNumberStaysTheSame) {
    const Standins::PixelHit first = Hit({"/a/"});
    const Standins::PixelHit second = Hit({"/b/"});
    // Compares the difference and not fixed numbers, since hits made by other tests in the same
    // process advance the counter too. No other hit may be made between these two.
    EXPECT_EQ(std::stoul(second.Parameter("utms")), std::stoul(first.Parameter("utms")) + 1);
    // rand48 seeded with the low 32 bits of the seed, one full-range draw.
    boost::random::rand48 engine(static_cast<uint32_t>(316726182236752857ull));
    boost::random::uniform_int_distribution<uint64_t> all(0, std::numeric_limits<uint64_t>::max());
    const std::string expected = std::to_string(all(engine));
    EXPECT_EQ(first.Parameter("utmn"), expected);
    // Both sinks get the same seed from their context, so the second hit repeats the first draw
    // instead of taking the next one.
    EXPECT_EQ(second.Parameter("utmn"), expected);
}

TEST(SinkGA, SendsNothingWithoutSessionPageOrSetup) {
    Context unset = SessionContext();
    unset.session_id = kUnsetSessionId;
    EXPECT_TRUE(Hit({"/p/"}, unset).target.empty());
    // With no page and no action this is neither a page view nor an event. The step and custom
    // variables that Hit adds do not make a hit by themselves.
    EXPECT_TRUE(Hit({"", "category"}).target.empty());
    EXPECT_TRUE(Hit({}).target.empty());
    PixelSettings noAccount = Settings();
    noAccount.account.clear();
    EXPECT_TRUE(Hit({"/p/"}, SessionContext(), noAccount).target.empty());

    // A sink whose context was never set, or that is switched off.
    analyticstest::FakeProcessor processor;
    SinkGA fresh(Settings());
    fresh.Set(Field<std::string>{"pageview", "/p/"});
    fresh.Dispatch(&processor);
    SinkGA off(Settings());
    off.Set(Field<std::string>{"pageview", "/p/"});
    off.SetContext(SessionContext());
    // The first flag is the switch under test; the callback test passes true there to get its
    // request.
    off.SetOptions(Options{false, false, false});
    off.Dispatch(&processor);
    EXPECT_TRUE(processor.requests.empty());
}

TEST(SinkGA, ResponseCallbackOnlyWhenResponsesAreLogged) {
    for (bool logResponses : {false, true}) {
        analyticstest::FakeProcessor processor;
        SinkGA sink(Settings());
        sink.Set(Field<std::string>{"pageview", "/p/"});
        sink.SetContext(SessionContext());
        sink.SetOptions(Options{true, false, logResponses});
        sink.Dispatch(&processor);
        // The request counts as sent only once its queued job has run, so this must come before
        // the check of sent.
        processor.RunJobs();
        ASSERT_EQ(processor.requests.size(), 1u);
        EXPECT_EQ(processor.requests[0]->sent, 1);
        // Compared with the flag in both rounds, so a callback that is present without logging
        // fails as well as one that is missing.
        EXPECT_EQ(processor.requests[0]->hasCallback, logResponses);
    }
}

TEST(CustomVariableText, OnePiecePerIndexInIndexOrder) {
    // With no variables the three groups are still written, each empty.
    EXPECT_EQ(CustomVariableText({}), "8()9()11()");
    EXPECT_EQ(CustomVariableText(kVersion), kVersionText);
    // Index 5 occurs twice and the later entry wins whole: "c", 3 and "z z" replace "b", 1 and
    // "y". Index 3 comes first although it was given second.
    EXPECT_EQ(CustomVariableText({{5, "b", 1, "y"}, {3, "a", 2, "x"}, {5, "c", 3, "z z"}}),
              "8(3!a*5!c)9(3!x*5!z%20z)11(3!2*5!3)");
}

}  // namespace
