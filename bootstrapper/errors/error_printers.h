// Log printers of error codes, details and exceptions; they write to any
// std::ostream, so log statements take them with <<.
#pragma once

#include <cstdint>
#include <ostream>

#include "bootstrapper/errors/bootstrapper_exception.h"

namespace Bootstrapper {

// Numbers that print as their code texts.
struct BootstrapperErrorNumber {
    int32_t value;
};
struct AgentErrorNumber {
    int32_t value;
};

std::ostream& operator<<(std::ostream& os, BootstrapperErrorNumber n);
std::ostream& operator<<(std::ostream& os, AgentErrorNumber n);

// "{key=value,key=value}". ErrorDetails is a std::map, so code outside this
// namespace brings the operator in with a using-declaration.
std::ostream& operator<<(std::ostream& os, const ErrorDetails& details);

// "AgentException(code=<agent code text>" for code 1000 with an agent
// number, else "BootstrapperException(code=<code text>"; then ", details="
// and the details.
std::ostream& operator<<(std::ostream& os, const BootstrapperException& e);

}  // namespace Bootstrapper
