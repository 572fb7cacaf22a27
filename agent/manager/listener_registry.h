// Agent::ListenerRegistry: the listeners of the agent manager, in the order
// they were added. The owner adds them before the manager starts and never
// removes them, so Notify takes no lock.
#pragma once

#include <functional>
#include <vector>

namespace Agent {

template <class Listener>
class ListenerRegistry {
public:
    virtual ~ListenerRegistry() = default;

    // Calls `call` once per listener, in order, on the calling thread.
    virtual void Notify(const std::function<void(Listener*)>& call) {
        const std::function<void(Listener*)> copy = call;
        for (Listener* listener : m_listeners) copy(listener);
    }
    virtual void OnListenerAdded(Listener* /*listener*/) {}

    void AddListener(Listener* listener) {
        m_listeners.push_back(listener);
        OnListenerAdded(listener);
    }

protected:
    std::vector<Listener*> m_listeners;
};

}  // namespace Agent
