// The one exception class of the bootstrapper core: a bootstrapper error
// code, the agent's error number (for code 1000) and named details that
// fill the message's placeholders.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <utility>

namespace Bootstrapper {

// Detail name to value, in byte-wise ascending key order.
using ErrorDetails = std::map<std::string, std::string>;

// Bootstrapper code of an error that the agent reported.
constexpr int32_t kAgentErrorCode = 1000;

class BootstrapperException : public std::exception {
public:
    explicit BootstrapperException(int32_t code, int32_t agentCode = 0, ErrorDetails details = {})
        : code(code), agentCode(agentCode), details(std::move(details)) {}

    int32_t code;
    int32_t agentCode;  // meaningful when code is 1000, 0 otherwise
    ErrorDetails details;
};

// Thrown for errors that the agent reported: code 1000 and the agent number.
class AgentException : public BootstrapperException {
public:
    explicit AgentException(int32_t agentCode, ErrorDetails details = {})
        : BootstrapperException(kAgentErrorCode, agentCode, std::move(details)) {}
};

// The agent number when the code is 1000, else 0: it decides whether the
// error screen shows the agent or the bootstrapper form of the code.
int32_t GetAgentErrorCode(const BootstrapperException& e);

}  // namespace Bootstrapper
