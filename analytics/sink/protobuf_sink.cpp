/*
 * Fills protobuf messages from named values and posts them to the report intake. Each setter
 * checks the name against a fixed table and then against the message's own descriptor before it
 * writes through reflection, so a name that fails either check is dropped silently. Dispatch
 * encodes the filled message on the calling thread and leaves only the sending to the queue. The
 * registry function ties each message name to a factory for new sinks.
 */
#include "analytics/sink/protobuf_sink.h"

#include "analytics/event/analytics_log.h"
#include "analytics/request/request_processor.h"
#include "log/log_statement.h"

#include <analytics/schema/bootstrapperbenchmark.pb.h>
#include <analytics/schema/bootstrappererror.pb.h>
#include <analytics/schema/bootstrappersession.pb.h>
#include <analytics/schema/installreport.pb.h>
#include <analytics/schema/selfPatch.pb.h>

#include <boost/make_shared.hpp>

#include <limits>
#include <map>
#include <set>

namespace hcq {
namespace analytics {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Per message type: the accepted field names of each value kind.
struct Accepts {
    // The order of these four sets matters, because the table below fills them by position.
    std::set<std::string> int32s;
    std::set<std::string> uint64s;
    std::set<std::string> bools;
    std::set<std::string> texts;
};

// Looks the message up by its full name, package included. A type without an entry gives null, and
// then every named field is refused; an empty list in an entry means that the message takes no
// value of that kind.
const Accepts* AcceptsOf(const Message& message) {
    static const std::map<std::string, Accepts> table = {
        {"HCY.BI.BootstrapperSession",
         {{"bootstrapper_version"}, {"timestamp"}, {"is_igr_mode"}, {"step", "uuid", "game_uid", "game_locale"}}},
        {"HCY.BI.BootstrapperError",
         {{"bootstrapper_version"},
          {"timestamp"},
          {},
          {"step", "error_type", "error_message", "context", "bootstrapper_state"}}},
        {"HCY.BI.BootstrapperInstallReport",
         {{"retail_agent_version", "beta_agent_version"}, {"timestamp"}, {"is_bootstapper_setup"}, {"step"}}},
        {"HCY.BI.BootstrapperSelfPatch", {{"old_version", "new_version"}, {"timestamp"}, {}, {"mfil_url"}}},
        {"HCY.BI.BootstrapperBenchmark", {{}, {"timestamp", "duration"}, {"is_bootstrapper_setup"}, {"name"}}},
    };
    auto it = table.find(message.GetDescriptor()->full_name());
    return it == table.end() ? nullptr : &it->second;
}

// The member pointer picks which of the four name sets to search. The type and repeated checks
// guard the callers, since protobuf's singular reflection setters treat a field of another type,
// or a repeated one, as a fatal usage error.
const FieldDescriptor* Find(const Message& message, const std::set<std::string> Accepts::*kind,
                            const std::string& name, FieldDescriptor::CppType type) {
    const Accepts* accepts = AcceptsOf(message);
    if (accepts == nullptr || (accepts->*kind).count(name) == 0) return nullptr;
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
    if (field == nullptr || field->cpp_type() != type || field->is_repeated()) return nullptr;
    return field;
}

template <class M>
void RegisterMessage(SinkRegistry& registry, const std::string& name, const std::string& url) {
    // The factory keeps its own copy of the URL and makes a separate sink on each call, so reports
    // never share a message.
    registry.Register(name, [url] { return boost::shared_ptr<Sink>(boost::make_shared<ProtobufSink<M>>(url)); });
}

}  // namespace

namespace detail {

// A value is never converted to another kind: an int32 named "timestamp" is dropped, because that
// name stands only among the uint64 names.
void SetAccepted(Message& message, const std::string& name, int32_t value) {
    const FieldDescriptor* field = Find(message, &Accepts::int32s, name, FieldDescriptor::CPPTYPE_INT32);
    if (field == nullptr) return;
    // An agent version of -1 is "not available": the field stays absent.
    if (value == -1 && message.GetDescriptor()->full_name() == "HCY.BI.BootstrapperInstallReport") return;
    message.GetReflection()->SetInt32(&message, field, value);
}

void SetAccepted(Message& message, const std::string& name, uint64_t value) {
    const FieldDescriptor* field = Find(message, &Accepts::uint64s, name, FieldDescriptor::CPPTYPE_UINT64);
    if (field != nullptr) message.GetReflection()->SetUInt64(&message, field, value);
}

void SetAccepted(Message& message, const std::string& name, bool value) {
    const FieldDescriptor* field = Find(message, &Accepts::bools, name, FieldDescriptor::CPPTYPE_BOOL);
    if (field != nullptr) message.GetReflection()->SetBool(&message, field, value);
}

void SetAccepted(Message& message, const std::string& name, const std::string& value) {
    const FieldDescriptor* field = Find(message, &Accepts::texts, name, FieldDescriptor::CPPTYPE_STRING);
    if (field != nullptr) message.GetReflection()->SetString(&message, field, value);
}

// Finds the session field by its number, not its name, and so bypasses the table of accepted
// names. A message whose field 1 is missing or not a uint64 is left unchanged.
void SetSession(Message& message, uint64_t sessionId) {
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(1);
    if (field != nullptr && field->cpp_type() == FieldDescriptor::CPPTYPE_UINT64) {
        message.GetReflection()->SetUInt64(&message, field, sessionId);
    }
}

bool Serialize(const Message& message, std::string* out) {
    // The body length travels as a 32-bit count.
    if (message.ByteSizeLong() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    return message.SerializeToString(out);
}

}  // namespace detail

void ProtobufSinkDispatcher::Dispatch(RequestProcessor* processor) {
    // A message that lacks a required field is dropped here without a log line. The test comes
    // before the encoding because SerializeToString expects an initialized message.
    if (!IsInitialized()) return;
    std::string body;
    if (!Serialize(&body)) return;
    const std::string type = GetTypeName();

    boost::shared_ptr<http::Request> request = processor->CreateRequest(m_url, HTTP_METHOD_POST);
    request->Prepare();
    request->DisableRedirects();
    request->AddHeader("ir-exchange", "BIAPI");
    request->AddHeader("irrh-x-proto-message-type", type);
    // SetBody copies the bytes, so the local body may end with this call. The cast keeps the
    // length intact, as Serialize has refused anything above 2147483647 bytes.
    request->SetBody(body.data(), static_cast<int32_t>(body.size()));

    http::ResponseCallback callback;
    if (LogResponses()) {
        // The callback runs later on the worker, so it captures copies of the type and URL and
        // does not refer to this sink.
        const std::string url = m_url;
        callback = [type, url](const boost::shared_ptr<http::Response>& response) {
            HCY_LOG(AnalyticsLog(), hcy::log::LEVEL_DEBUG)
                << "Analytics response received. result_code=" << response->GetResultCode() << ", type=" << type
                << ", url=" << url;
        };
    }
    processor->Enqueue([request, callback] { request->Send(callback); });

    // Written once the request is queued, so the line does not show that the transfer has taken
    // place. The level is tested first so that the packet text is built only when it will be
    // logged.
    if (AnalyticsLog().GetLevel() <= hcy::log::LEVEL_DEBUG) {
        hcy::log::LogStatement line(AnalyticsLog(), hcy::log::LEVEL_DEBUG);
        line.Stream() << "Analytics request sent. type=" << type;
        if (LogPackets()) line.Stream() << ", packet=" << GetDebugString();
    }
}

// The registry must not be null. These short names are the ones a report gives to SetType, while
// the table of accepted fields uses full type names; a new message needs an entry in both.
void InitializeProtobufSinkRegistry(const std::string& url, const boost::shared_ptr<SinkRegistry>& registry) {
    RegisterMessage<HCY::BI::BootstrapperSelfPatch>(*registry, "BootstrapperSelfPatch", url);
    RegisterMessage<HCY::BI::BootstrapperInstallReport>(*registry, "BootstrapperInstallReport", url);
    RegisterMessage<HCY::BI::BootstrapperSession>(*registry, "BootstrapperSession", url);
    RegisterMessage<HCY::BI::BootstrapperError>(*registry, "BootstrapperError", url);
    RegisterMessage<HCY::BI::BootstrapperBenchmark>(*registry, "BootstrapperBenchmark", url);
}

}  // namespace analytics
}  // namespace hcq
