// Agent::ParsedData: a JSON object with the names of its top-level members
// in document order, the form in which the agent client holds a parsed
// reply or a payload it builds.
#pragma once

#include "json/elements.h"

#include <string>
#include <vector>

namespace Agent {

class ParsedData {
public:
    // Empties both the object and the list of names.
    void Clear();
    // Rebuilds the list of names from the object's members, in order.
    void IndexMembers();

    json::Object object;
    std::vector<std::string> memberNames;
};

}  // namespace Agent
