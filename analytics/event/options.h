// The switches of a sink: whether it sends at all, and whether it logs the
// packets it builds and the answers it gets. The process-wide value is
// {true, false, false}; every sink starts with the same and receives the
// process-wide value when it joins an event.
#pragma once

namespace hcq {
namespace analytics {

struct Options {
    bool enabled = true;        // false: the sink sends nothing
    bool log_packets = false;   // log the text form of each intake message
    bool log_responses = false; // log the result code of each request
};

}  // namespace analytics
}  // namespace hcq
