// The intake sink and its message sinks: which message a report fills, the
// fields each message takes, and the request that carries it.
#include "analytics/sink/sink_bi.h"

#include "analytics/sink/protobuf_sink.h"
#include "log/sink_registry.h"
#include "tests/analytics/request/fake_processor.h"
#include "tests/log/log_test_support.h"

#include <analytics/schema/bootstrapperbenchmark.pb.h>
#include <analytics/schema/bootstrappererror.pb.h>
#include <analytics/schema/bootstrappersession.pb.h>
#include <analytics/schema/installreport.pb.h>
#include <analytics/schema/selfPatch.pb.h>
#include <google/protobuf/text_format.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace hcq::analytics;

const char kUrl[] = "http://intake.test:3724/submit/HCY_APP";

class SinkBITest : public ::testing::Test {
protected:
    SinkBITest() : registry(boost::make_shared<SinkRegistry>()) { InitializeProtobufSinkRegistry(kUrl, registry); }

    // Fills a fresh BI sink with every kind of field under `names`, plus
    // the context, and dispatches it.
    void SendAll(const std::string& type) {
        SinkBI sink(registry);
        sink.SetType(type);
        for (const std::string& name : Names()) {
            sink.Set(Field<int32_t>{name, 7});
            sink.Set(Field<int64_t>{name, 8});
            sink.Set(Field<uint32_t>{name, 9});
            sink.Set(Field<uint64_t>{name, 10});
            sink.Set(Field<float>{name, 1.5f});
            sink.Set(Field<double>{name, 2.5});
            sink.Set(Field<bool>{name, true});
            sink.Set(Field<std::string>{name, "t-" + name});
            sink.Set(Field<CustomVariables>{name, {{3, "n", 2, "v"}}});
        }
        Context context;
        context.session_id = 42;
        sink.SetContext(context);
        sink.Dispatch(&processor);
    }

    static std::vector<std::string> Names() {
        return {"session_id",   "timestamp",           "step",        "uuid",          "game_uid",
                "game_locale",  "bootstrapper_version", "is_igr_mode", "error_type",    "error_message",
                "context",      "bootstrapper_state",  "retail_agent_version", "beta_agent_version",
                "is_bootstapper_setup", "mfil_url",     "old_version", "new_version",   "is_bootstrapper_setup",
                "name",         "duration",            "pageview",    "category",      "custom_variables"};
    }

    // The text form of the last message posted, as `M`.
    template <class M>
    std::string Posted() {
        EXPECT_FALSE(processor.requests.empty());
        if (processor.requests.empty()) return {};
        M message;
        EXPECT_TRUE(message.ParseFromString(processor.requests.back()->body));
        std::string text;
        google::protobuf::TextFormat::Printer printer;
        printer.SetSingleLineMode(true);
        printer.PrintToString(message, &text);
        return text;
    }

    boost::shared_ptr<SinkRegistry> registry;
    analyticstest::FakeProcessor processor;
};

TEST_F(SinkBITest, EachMessageTakesExactlyItsNames) {
    SendAll("BootstrapperSession");
    EXPECT_EQ(Posted<HCY::BI::BootstrapperSession>(),
              "session_id: 42 timestamp: 10 step: \"t-step\" uuid: \"t-uuid\" game_uid: \"t-game_uid\" "
              "game_locale: \"t-game_locale\" bootstrapper_version: 7 is_igr_mode: true ");
    SendAll("BootstrapperError");
    EXPECT_EQ(Posted<HCY::BI::BootstrapperError>(),
              "session_id: 42 timestamp: 10 step: \"t-step\" error_type: \"t-error_type\" "
              "error_message: \"t-error_message\" context: \"t-context\" bootstrapper_version: 7 "
              "bootstrapper_state: \"t-bootstrapper_state\" ");
    SendAll("BootstrapperInstallReport");
    EXPECT_EQ(Posted<HCY::BI::BootstrapperInstallReport>(),
              "session_id: 42 timestamp: 10 step: \"t-step\" retail_agent_version: 7 beta_agent_version: 7 "
              "is_bootstapper_setup: true ");
    SendAll("BootstrapperSelfPatch");
    EXPECT_EQ(Posted<HCY::BI::BootstrapperSelfPatch>(),
              "session_id: 42 timestamp: 10 mfil_url: \"t-mfil_url\" old_version: 7 new_version: 7 ");
    SendAll("BootstrapperBenchmark");
    EXPECT_EQ(Posted<HCY::BI::BootstrapperBenchmark>(),
              "session_id: 42 timestamp: 10 is_bootstrapper_setup: true name: \"t-name\" duration: 10 ");
}

TEST_F(SinkBITest, RequestCarriesTheIntakeHeaders) {
    SendAll("BootstrapperSession");
    ASSERT_EQ(processor.requests.size(), 1u);
    const auto& request = *processor.requests[0];
    EXPECT_EQ(request.url, kUrl);
    EXPECT_EQ(request.method, 1);
    EXPECT_EQ(request.prepared, 1);
    EXPECT_TRUE(request.redirectsDisabled);
    EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"ir-exchange", "BIAPI"}, {"irrh-x-proto-message-type", "HCY.BI.BootstrapperSession"}}));
    EXPECT_EQ(request.contentType, "text/plain");
    // Field 1 first, as a varint.
    ASSERT_GE(request.body.size(), 2u);
    EXPECT_EQ(request.body.substr(0, 2), std::string("\x08\x2A", 2));
    EXPECT_EQ(processor.jobs.size(), 1u);
    processor.RunJobs();
    EXPECT_EQ(request.sent, 1);
}

TEST_F(SinkBITest, UnavailableAgentVersionsStayAbsent) {
    SinkBI sink(registry);
    sink.SetType("BootstrapperInstallReport");
    sink.Set(Field<int32_t>{"retail_agent_version", -1});
    sink.Set(Field<int32_t>{"beta_agent_version", -1});
    sink.Set(Field<std::string>{"step", "install-agent"});
    sink.Dispatch(&processor);
    EXPECT_EQ(Posted<HCY::BI::BootstrapperInstallReport>(), "step: \"install-agent\" ");
}

TEST_F(SinkBITest, NothingIsSentWithoutAMessage) {
    {
        SinkBI sink(registry);  // no SetType
        sink.Set(Field<std::string>{"step", "a"});
        sink.Dispatch(&processor);
    }
    {
        SinkBI sink(registry);
        sink.SetType("Unknown");
        sink.Set(Field<std::string>{"step", "a"});
        sink.Dispatch(&processor);
    }
    {
        SinkBI sink(registry);
        sink.SetOptions(Options{false, false, false});
        sink.SetType("BootstrapperSession");
        sink.Dispatch(&processor);
    }
    EXPECT_TRUE(processor.requests.empty());
}

TEST_F(SinkBITest, SecondSetTypeDropsTheFirstMessage) {
    SinkBI sink(registry);
    sink.SetType("BootstrapperSession");
    sink.Set(Field<std::string>{"step", "dropped"});
    sink.SetType("BootstrapperBenchmark");
    sink.Set(Field<std::string>{"name", "kept"});
    sink.Dispatch(&processor);
    ASSERT_EQ(processor.requests.size(), 1u);
    EXPECT_EQ(processor.requests[0]->Header("irrh-x-proto-message-type"), "HCY.BI.BootstrapperBenchmark");
    EXPECT_EQ(Posted<HCY::BI::BootstrapperBenchmark>(), "name: \"kept\" ");
}

TEST_F(SinkBITest, OptionsReachTheMessageSink) {
    for (bool logResponses : {false, true}) {
        analyticstest::FakeProcessor local;
        SinkBI sink(registry);
        sink.SetOptions(Options{true, false, logResponses});
        sink.SetType("BootstrapperSession");
        sink.Dispatch(&local);
        local.RunJobs();
        ASSERT_EQ(local.requests.size(), 1u);
        EXPECT_EQ(local.requests[0]->hasCallback, logResponses);
    }
}

TEST_F(SinkBITest, LogsTheRequestAndOnRequestThePacketAndTheAnswer) {
    auto captured = std::make_shared<logtest::Captured>();
    hcy::log::Registry().AddSink(new logtest::CaptureSink(captured));
    for (bool verbose : {false, true}) {
        SinkBI sink(registry);
        sink.SetOptions(Options{true, verbose, verbose});
        sink.SetType("BootstrapperSession");
        sink.Set(Field<std::string>{"step", "a"});
        sink.Dispatch(&processor);
        processor.RunJobs();
    }
    hcy::log::ResetForTesting();
    std::vector<std::string> messages;
    for (const auto& entry : captured->entries) {
        if (entry.source == "Analytics") messages.push_back(entry.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Analytics request sent. type=HCY.BI.BootstrapperSession",
                            "Analytics request sent. type=HCY.BI.BootstrapperSession, packet=step: \"a\"",
                            std::string("Analytics response received. result_code=204, type=HCY.BI.BootstrapperSession, url=") +
                                kUrl}));
}

TEST_F(SinkBITest, RegistryHoldsTheFiveMessages) {
    for (const char* name : {"BootstrapperSelfPatch", "BootstrapperInstallReport", "BootstrapperSession",
                             "BootstrapperError", "BootstrapperBenchmark"}) {
        EXPECT_TRUE(registry->Contains(name)) << name;
    }
    EXPECT_EQ(registry->All().size(), 5u);
}

}  // namespace
