// Thrown when the agent cannot be found, started or reached while the
// connection facts are (re)loaded. Its text is where locating the agent
// ended: the agent application's path, or the last place looked at.
#pragma once

#include <exception>
#include <string>

namespace Agent {

class AgentLaunchException : public std::exception {
public:
    explicit AgentLaunchException(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

}  // namespace Agent
