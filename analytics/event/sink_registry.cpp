/*
 * Keeps sink factories by name in a hash map. The first factory registered under a name stays, and
 * Create runs the stored factory anew on each call.
 */
#include "analytics/event/sink_registry.h"

namespace hcq {
namespace analytics {

SinkRegistry::SinkRegistry() : m_factories(11) { m_factories.max_load_factor(1.0f); }

bool SinkRegistry::Register(const std::string& name, Factory factory) {
    return m_factories.emplace(name, std::move(factory)).second;
}

bool SinkRegistry::Contains(const std::string& name) const { return m_factories.count(name) != 0; }

boost::shared_ptr<Sink> SinkRegistry::Create(const std::string& name) const {
    auto it = m_factories.find(name);
    if (it == m_factories.end()) return {};
    return it->second();
}

}  // namespace analytics
}  // namespace hcq
