#include "agent/transport/agent_path.h"

namespace Agent {

bool IsSafeAgentPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // "//host/..." would read as a network path to some parsers.
    if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;
    for (unsigned char c : path)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace Agent
