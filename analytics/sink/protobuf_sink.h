// The report intake's message sinks: one class per report message, each
// knowing the field names its message accepts per value type, and the one
// dispatch they share. Dispatching posts the encoded message to the intake
// URL with the headers "ir-exchange: BIAPI" and
// "irrh-x-proto-message-type: <full type name>" and the body's content type
// "text/plain"; the result is not examined.
//
// Names taken, per message (other names change nothing):
//   message                    int32                    uint64               bool                   text
//   BootstrapperSession        bootstrapper_version     timestamp            is_igr_mode            step uuid game_uid game_locale
//   BootstrapperError          bootstrapper_version     timestamp            -                      step error_type error_message context bootstrapper_state
//   BootstrapperInstallReport  retail/beta_agent_version timestamp           is_bootstapper_setup   step
//   BootstrapperSelfPatch      old_version new_version  timestamp            -                      mfil_url
//   BootstrapperBenchmark      -                        timestamp duration   is_bootstrapper_setup  name
// An agent version of -1 means "not available" and stays absent. The
// context gives field 1, session_id.
#pragma once

#include "analytics/event/sink.h"
#include "analytics/event/sink_registry.h"

#include <google/protobuf/message.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace hcq {
namespace analytics {

class ProtobufSinkDispatcher : public Sink {
public:
    explicit ProtobufSinkDispatcher(std::string url) : m_url(std::move(url)) {}

    void Dispatch(RequestProcessor* processor) override;

    virtual bool IsInitialized() const = 0;
    // The message's encoding; false when it cannot be encoded.
    virtual bool Serialize(std::string* out) const = 0;
    virtual std::string GetTypeName() const = 0;
    virtual std::string GetDebugString() const = 0;
    virtual bool LogResponses() const = 0;
    virtual bool LogPackets() const = 0;

    const std::string& Url() const { return m_url; }

private:
    std::string m_url;
};

namespace detail {
// Set the message's field of that name and kind when the message accepts
// it (the table above); otherwise nothing changes.
void SetAccepted(google::protobuf::Message& message, const std::string& name, int32_t value);
void SetAccepted(google::protobuf::Message& message, const std::string& name, uint64_t value);
void SetAccepted(google::protobuf::Message& message, const std::string& name, bool value);
void SetAccepted(google::protobuf::Message& message, const std::string& name, const std::string& value);
void SetSession(google::protobuf::Message& message, uint64_t sessionId);
bool Serialize(const google::protobuf::Message& message, std::string* out);
}  // namespace detail

// The message sink of one report message type M.
template <class M>
class ProtobufSink : public ProtobufSinkDispatcher {
public:
    explicit ProtobufSink(std::string url) : ProtobufSinkDispatcher(std::move(url)) {}

    using Sink::Set;
    void SetOptions(const Options& options) override { m_options = options; }
    void Set(const Field<int32_t>& field) override { detail::SetAccepted(m_message, field.name, field.value); }
    void Set(const Field<uint64_t>& field) override { detail::SetAccepted(m_message, field.name, field.value); }
    void Set(const Field<bool>& field) override { detail::SetAccepted(m_message, field.name, field.value); }
    void Set(const Field<std::string>& field) override { detail::SetAccepted(m_message, field.name, field.value); }
    void SetContext(const Context& context) override { detail::SetSession(m_message, context.session_id); }

    bool IsInitialized() const override { return m_message.IsInitialized(); }
    bool Serialize(std::string* out) const override { return detail::Serialize(m_message, out); }
    std::string GetTypeName() const override { return m_message.GetDescriptor()->full_name(); }
    // One line, so that it fits a log line.
    std::string GetDebugString() const override { return m_message.ShortDebugString(); }
    bool LogResponses() const override { return m_options.log_responses; }
    bool LogPackets() const override { return m_options.log_packets; }

    const M& GetMessage() const { return m_message; }

private:
    M m_message;
    Options m_options;
};

// Registers "BootstrapperSelfPatch", "BootstrapperInstallReport",
// "BootstrapperSession", "BootstrapperError" and "BootstrapperBenchmark",
// in that order, each making a new message sink for `url`.
void InitializeProtobufSinkRegistry(const std::string& url, const boost::shared_ptr<SinkRegistry>& registry);

}  // namespace analytics
}  // namespace hcq
