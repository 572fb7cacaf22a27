/*
 * Turns error numbers, details and exceptions into log text on the given stream. The exception
 * printer wraps its number in one of the two number types, and overloading then picks the matching
 * code text; its details go through the map printer.
 */
#include "bootstrapper/errors/error_printers.h"

#include "bootstrapper/errors/error_code.h"

namespace Bootstrapper {

std::ostream& operator<<(std::ostream& os, BootstrapperErrorNumber n) {
    return os << FormatBootstrapperErrorCode(n.value);
}

std::ostream& operator<<(std::ostream& os, AgentErrorNumber n) { return os << FormatAgentErrorCode(n.value); }

std::ostream& operator<<(std::ostream& os, const ErrorDetails& details) {
    os << '{';
    bool first = true;
    for (const auto& kv : details) {
        if (!first) os << ',';
        first = false;
        os << kv.first << '=' << kv.second;
    }
    return os << '}';
}

std::ostream& operator<<(std::ostream& os, const BootstrapperException& e) {
    // Both tests matter: code 1000 with agent number 0 prints as a bootstrapper error, and an
    // agent number beside any other code is not printed.
    if (e.code == kAgentErrorCode && e.agentCode != 0)
        os << "AgentException(code=" << AgentErrorNumber{e.agentCode};
    else
        os << "BootstrapperException(code=" << BootstrapperErrorNumber{e.code};
    return os << ", details=" << e.details;
}

}  // namespace Bootstrapper
