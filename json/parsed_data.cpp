/*
 * The name list is a separate copy: after changing the object, call IndexMembers again.
 */
#include "json/parsed_data.h"

namespace Agent {

void ParsedData::Clear() {
    object.Clear();
    memberNames.clear();
}

void ParsedData::IndexMembers() {
    memberNames.clear();
    for (const json::Object::Member& member : object) {
        memberNames.push_back(member.name);
    }
}

}  // namespace Agent
