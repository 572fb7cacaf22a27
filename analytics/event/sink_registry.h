// Named factories of sinks. Two registries exist: the kinds of sink ("GA",
// "BI") that events are built from, and the intake's message sinks keyed by
// message name. Both are filled while the analytics manager is made and
// only read afterwards, so readers need no lock.
#pragma once

#include "analytics/event/sink.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <unordered_map>

namespace hcq {
namespace analytics {

class SinkRegistry {
public:
    using Factory = boost::function<boost::shared_ptr<Sink>()>;
    using Factories = std::unordered_map<std::string, Factory>;

    SinkRegistry();
    SinkRegistry(const SinkRegistry&) = delete;
    SinkRegistry& operator=(const SinkRegistry&) = delete;

    // False, and the registry unchanged, when the name is already there.
    bool Register(const std::string& name, Factory factory);
    bool Contains(const std::string& name) const;
    // A new sink from the name's factory; null for an unknown name. An empty
    // factory throws boost::bad_function_call.
    boost::shared_ptr<Sink> Create(const std::string& name) const;

    // Every factory, in the map's iteration order (the default set of an event).
    const Factories& All() const { return m_factories; }

private:
    Factories m_factories;
};

}  // namespace analytics
}  // namespace hcq
