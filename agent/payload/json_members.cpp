/*
 * Lookup and conversion helpers over the JSON tree. Kind does the type test that the object, array
 * and string readers share, and the pointers it yields refer into the tree, so they must not
 * outlive it. The setters work on a ParsedData, whose name list and object have to change
 * together.
 */
#include "agent/payload/json_members.h"

#include "json/typed_access.h"
#include "json/writer.h"

#include <algorithm>

namespace Agent {
namespace {

template <class T>
const T* Kind(const json::UnknownElement& element) {
    // The visitor's value stays null when the element is of another kind.
    json::UnknownElement::ConstCastVisitor_T<T> visitor;
    element.Accept(visitor);
    return visitor.value_;
}

void AddName(ParsedData& data, const std::string& name) {
    // A name set again keeps its first place in the list and is not added twice.
    if (std::find(data.memberNames.begin(), data.memberNames.end(), name) == data.memberNames.end())
        data.memberNames.push_back(name);
}

}  // namespace

const json::Object* AsObject(const json::UnknownElement& element) { return Kind<json::Object>(element); }

const json::Object* ObjectMember(const json::Object& object, const std::string& name) {
    auto it = object.FindMemberConst(name);
    return it == object.end() ? nullptr : Kind<json::Object>(it->element);
}

const json::Array* ArrayMember(const json::Object& object, const std::string& name) {
    auto it = object.FindMemberConst(name);
    return it == object.end() ? nullptr : Kind<json::Array>(it->element);
}

bool TryGetTextMap(const json::Object& object, const std::string& name, std::map<std::string, std::string>& out) {
    const json::Object* member = ObjectMember(object, name);
    if (member == nullptr) return false;
    // Gathered in a local map, so that {"a":"1","b":2} fails at "b" without leaving "a" in `out`.
    // An empty object succeeds and empties `out`.
    std::map<std::string, std::string> values;
    for (const json::Object::Member& entry : *member) {
        const json::String* text = Kind<json::String>(entry.element);
        if (text == nullptr) return false;
        values[entry.name] = text->Value();
    }
    out = std::move(values);
    return true;
}

std::map<std::string, std::string> LeadingStringMembers(const json::Object& object) {
    std::map<std::string, std::string> values;
    for (const json::Object::Member& entry : object) {
        const json::String* text = Kind<json::String>(entry.element);
        // {"a":"x","b":1,"c":"y"} gives only "a"; the text after the number is not reached.
        if (text == nullptr) break;
        values[entry.name] = text->Value();
    }
    return values;
}

bool GetLink(const json::Object& object, const std::string& key, std::string& link) {
    const json::Object* member = ObjectMember(object, key);
    return member != nullptr && JsonTryGet<std::string>(*member, "link", link);
}

bool GetFirstStringMember(const json::Object& object, std::string& name, std::string& text) {
    // Guards the dereference of begin() below.
    if (object.Empty()) return false;
    const json::Object::Member& first = *object.begin();
    const json::String* value = Kind<json::String>(first.element);
    if (value == nullptr) return false;
    // Both outputs are written after the kind test, so a failure leaves them as they were.
    name = first.name;
    text = value->Value();
    return true;
}

void SetText(ParsedData& data, const std::string& name, const std::string& value) {
    AddName(data, name);
    JsonSet<std::string>(data.object, name, value);
}

void SetBool(ParsedData& data, const std::string& name, bool value) {
    AddName(data, name);
    JsonSet<bool>(data.object, name, value);
}

void SetUInt32(ParsedData& data, const std::string& name, uint32_t value) {
    AddName(data, name);
    JsonSet<uint32_t>(data.object, name, value);
}

void SetDouble(ParsedData& data, const std::string& name, double value) {
    AddName(data, name);
    JsonSet<double>(data.object, name, value);
}

std::string WriteParsedData(const ParsedData& data) {
    std::string text;
    json::Writer::Write(data.object, text);
    return text;
}

}  // namespace Agent
