// The process-wide analytics object through which events find their sink
// factories, the request processor and the options. At most one exists: it
// becomes the current Analytics when made and stops being it when destroyed;
// without one, events have no sinks and every report is dropped. Made and
// destroyed only by the analytics manager, while no other thread reports.
#pragma once

#include "analytics/event/options.h"

namespace hcq {
namespace analytics {

class RequestProcessor;
class SinkRegistry;

class Analytics {
public:
    // Neither pointer is owned. A second object while one exists logs
    // "An Analytics instance already exists" and ends the process at once.
    Analytics(RequestProcessor* processor, SinkRegistry* factories, const Options& options);
    ~Analytics();
    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // The current object, or null.
    static Analytics* Current();

    RequestProcessor* Processor() const { return m_processor; }
    SinkRegistry* Factories() const { return m_factories; }
    const Options& GetOptions() const { return m_options; }

private:
    RequestProcessor* m_processor;
    SinkRegistry* m_factories;
    Options m_options;
};

}  // namespace analytics
}  // namespace hcq
