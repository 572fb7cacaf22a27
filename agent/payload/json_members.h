// Member access on the agent's JSON objects beyond the typed getters: the
// kind tests of nested objects and arrays, text maps, a game's "link", the
// first string member of an "operations" entry, and the typed setters that
// keep an Agent::ParsedData's member list in step.
#pragma once

#include "json/elements.h"
#include "json/parsed_data.h"

#include <cstdint>
#include <map>
#include <string>

namespace Agent {

// The member's value when it is an object (or an array), else null.
const json::Object* ObjectMember(const json::Object& object, const std::string& name);
const json::Array* ArrayMember(const json::Object& object, const std::string& name);
const json::Object* AsObject(const json::UnknownElement& element);

// A member that is an object whose members are all strings; false otherwise
// (the map is then unchanged).
bool TryGetTextMap(const json::Object& object, const std::string& name, std::map<std::string, std::string>& out);
// The strings of an object, stopping at the first member that is not one.
std::map<std::string, std::string> LeadingStringMembers(const json::Object& object);

// The "link" text of the member `key`, which must be an object.
bool GetLink(const json::Object& object, const std::string& key, std::string& link);
// The first member's name and text; false when the object is empty or that
// member is not a string.
bool GetFirstStringMember(const json::Object& object, std::string& name, std::string& text);

// Setters that append a new name to the member list first.
void SetText(ParsedData& data, const std::string& name, const std::string& value);
void SetBool(ParsedData& data, const std::string& name, bool value);
void SetUInt32(ParsedData& data, const std::string& name, uint32_t value);
void SetDouble(ParsedData& data, const std::string& name, double value);

// The object as JSON text (the writer's form), appended to nothing.
std::string WriteParsedData(const ParsedData& data);

}  // namespace Agent
