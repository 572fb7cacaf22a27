// Events: which sinks a report reaches, in which order, and with what.
#include "analytics/event/analytics_event.h"

#include "analytics/event/analytics.h"
#include "analytics/event/sink_registry.h"
#include "log/sink_registry.h"
#include "tests/analytics/request/fake_processor.h"
#include "tests/log/log_test_support.h"

#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace hcq::analytics;

// What the recording sinks of one test saw, in order: "GA:dispatch",
// "BI:step=x" and so on.
using Journal = std::vector<std::string>;

class RecordingSink : public Sink {
public:
    // The journal is borrowed, so it must outlive the sink; sharing one journal between sinks is
    // what makes their relative order visible.
    RecordingSink(std::string kind, Journal* journal) : m_kind(std::move(kind)), m_journal(journal) {}
    using Sink::Set;
    void SetOptions(const Options& options) override {
        m_journal->push_back(m_kind + ":options " + (options.enabled ? "on" : "off"));
    }
    void Set(const Field<std::string>& field) override { m_journal->push_back(m_kind + ":" + field.name + "=" + field.value); }
    // The empty job stands for a request, so the number of dispatches can also be read from the
    // processor's queue.
    void Dispatch(RequestProcessor* processor) override {
        m_journal->push_back(m_kind + ":dispatch");
        processor->Enqueue([] {});
    }

private:
    std::string m_kind;
    Journal* m_journal;
};

class AnalyticsEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* kind : {"GA", "BI"}) {
            const std::string name = kind;
            // The name is captured by value because the factory runs after this loop's variable is
            // gone. Both kinds write to the fixture's one journal.
            factories.Register(name, [this, name] { return boost::shared_ptr<Sink>(boost::make_shared<RecordingSink>(name, &journal)); });
        }
        analytics = std::make_unique<Analytics>(&processor, &factories, Options{});
    }

    size_t Count(const std::string& entry) const { return std::count(journal.begin(), journal.end(), entry); }

    Journal journal;
    analyticstest::FakeProcessor processor;
    SinkRegistry factories;
    // Declared last and so destroyed first, while the processor and the factories it was given
    // pointers to still exist.
    std::unique_ptr<Analytics> analytics;
};

// The event sits in its own block because the end of its scope is what sends it; the counts are
// read after that. No sink was named, so both registered kinds take part.
TEST_F(AnalyticsEventTest, WithoutSinkTypesEveryKindGetsTheReport) {
    { AnalyticsEvent event; event.Set(Field<std::string>{"step", "a"}); }
    EXPECT_EQ(Count("GA:step=a"), 1u);
    EXPECT_EQ(Count("BI:step=a"), 1u);
    EXPECT_EQ(Count("GA:dispatch"), 1u);
    EXPECT_EQ(Count("BI:dispatch"), 1u);
}

TEST_F(AnalyticsEventTest, NamedSinksGetOptionsFieldsAndDispatchInTheOrderNamed) {
    {
        AnalyticsEvent event;
        event.SetSinkType("BI").SetSinkType("GA");
        // Clearing also removes whatever options entries the sinks wrote while being set up, so
        // the comparison below sees just the field and the final dispatches.
        journal.clear();  // the default set was dispatched (empty) at the first name
        event.Set(Field<std::string>{"step", "a"});
    }
    // Both sinks get the field before either is dispatched, and BI comes first because it was
    // named first, although GA was registered first.
    EXPECT_EQ(journal, (Journal{"BI:step=a", "GA:step=a", "BI:dispatch", "GA:dispatch"}));
}

TEST_F(AnalyticsEventTest, FirstSinkTypeDispatchesAndDropsTheDefaultSet) {
    AnalyticsEvent event;
    EXPECT_EQ(event.SinkCount(), 2u);
    event.SetSinkType("GA");
    // The event is still alive here, so these two dispatches come from naming a sink and not from
    // the end of the scope.
    EXPECT_EQ(Count("GA:dispatch") + Count("BI:dispatch"), 2u);
    EXPECT_EQ(event.SinkCount(), 1u);
    // Two GA sinks have been made by now, one in the default set and one by name, yet options were
    // recorded for just one of them. A default Options{} counts as enabled.
    EXPECT_EQ(Count("GA:options on"), 1u);
}

TEST_F(AnalyticsEventTest, SameSinkTypeTwiceQueuesTwoRequests) {
    {
        AnalyticsEvent event;
        event.SetSinkType("GA").SetSinkType("GA");
        // Drops the two jobs the default set queued at the first name. What remains to be counted
        // is one job for each of the two GA sinks, queued when the event ends.
        processor.jobs.clear();
    }
    EXPECT_EQ(processor.jobs.size(), 2u);
}

TEST_F(AnalyticsEventTest, UnknownSinkTypeIsLoggedAndKeepsTheDefaultSet) {
    // The test shares ownership of the captured entries, so they can still be read after the log
    // registry is reset below.
    auto captured = std::make_shared<logtest::Captured>();
    hcy::log::Registry().AddSink(new logtest::CaptureSink(captured));
    {
        AnalyticsEvent event;
        event.SetSinkType("XX");
        event.Set(Field<std::string>{"step", "a"});
    }
    hcy::log::ResetForTesting();
    // The field still reaches both default sinks, once each: an unknown name neither replaces the
    // set nor adds to it.
    EXPECT_EQ(Count("GA:step=a"), 1u);
    EXPECT_EQ(Count("BI:step=a"), 1u);
    bool logged = false;
    for (const auto& entry : captured->entries) {
        // Searches all captured entries instead of expecting exactly one, so other log output does
        // not disturb the test.
        logged |= entry.level == hcy::log::LEVEL_ERROR && entry.source == "Analytics" &&
                  entry.message == "Unable to set sink type on logger, sink type unknown. type=XX";
    }
    EXPECT_TRUE(logged);
}

TEST_F(AnalyticsEventTest, WithoutCurrentAnalyticsNothingIsQueued) {
    // Removes the current instance while the factories stay registered. An event made now must
    // still accept chained sink types and fields, and end without journal entries or jobs.
    analytics.reset();
    {
        AnalyticsEvent event;
        event.SetSinkType("GA").SetSinkType("BI");
        event.Set(Field<std::string>{"step", "a"});
    }
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(processor.jobs.empty());
}

TEST_F(AnalyticsEventTest, EmptyFactoryThrowsToTheReporter) {
    factories.Register("NONE", SinkRegistry::Factory());
    // Calling an empty boost::function throws bad_function_call. The block covers both making the
    // event and naming the sink, so what is fixed is that the exception reaches the caller, not
    // which of the two steps raises it.
    EXPECT_THROW(
        {
            AnalyticsEvent event;
            event.SetSinkType("NONE");
        },
        boost::bad_function_call);
}

TEST(SinkRegistry, RegisteringANameTwiceKeepsTheFirst) {
    Journal journal;
    SinkRegistry registry;
    EXPECT_TRUE(registry.Register("GA", [&] { return boost::shared_ptr<Sink>(boost::make_shared<RecordingSink>("first", &journal)); }));
    EXPECT_FALSE(registry.Register("GA", [&] { return boost::shared_ptr<Sink>(boost::make_shared<RecordingSink>("second", &journal)); }));
    EXPECT_TRUE(registry.Contains("GA"));
    EXPECT_FALSE(registry.Create("BI"));
    analyticstest::FakeProcessor processor;
    // The journal prefix tells which factory made the sink: "first" proves that the refused second
    // registration did not replace the earlier one.
    registry.Create("GA")->Dispatch(&processor);
    EXPECT_EQ(journal, Journal{"first:dispatch"});
}

TEST(AnalyticsDeathTest, SecondInstanceEndsTheProcess) {
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork, so it also builds the first instance before reaching the second.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    analyticstest::FakeProcessor processor;
    SinkRegistry factories;
    Analytics first(&processor, &factories, Options{});
    EXPECT_EQ(Analytics::Current(), &first);
    EXPECT_DEATH({ Analytics second(&processor, &factories, Options{}); }, "");
}

}  // namespace
