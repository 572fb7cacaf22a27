// Agent::MemberTable: the members a payload reader takes from an agent
// answer, each with its name, its kind and the field of the record it
// fills. One table serves both reading an answer into its record and
// telling whether the answer can be read at all, so that the two never
// drift apart: a member the reader takes is a member the check looks at.
//
// A member's kind is that of its field (a number, a flag, a text, a list,
// a text map), or a reader of its own where the answer's form differs from
// the field's (a text naming an update method, say). An answer can be read
// when every required member is present and every member present is of its
// kind; members the table does not name are left alone.
#pragma once

#include "agent/payload/compare_assign.h"
#include "agent/payload/json_members.h"
#include "json/typed_access.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Agent {

// Reads the member `name` into `out`; false when it is missing or of
// another kind, and `out` is then unchanged.
template <class T>
bool ReadMemberValue(const json::Object& object, const char* name, T& out) {
    T value = out;
    if (!JsonTryGet<T>(object, name, value)) return false;
    out = value;
    return true;
}

template <>
inline bool ReadMemberValue(const json::Object& object, const char* name, std::map<std::string, std::string>& out) {
    return TryGetTextMap(object, name, out);
}

// The same for a member whose absence the reader must tell apart from any
// value.
template <class T>
bool ReadOptionalValue(const json::Object& object, const char* name, std::optional<T>& out) {
    T value{};
    if (!ReadMemberValue<T>(object, name, value)) return false;
    out = value;
    return true;
}

template <class Record>
struct PayloadMember {
    const char* name;
    bool required;
    // True when the member is present and of its kind.
    bool (*present)(const json::Object& object, const char* name);
    // Stores the member when it is present and of its kind; true when the
    // field's value changed.
    bool (*merge)(const json::Object& object, const char* name, Record& record);
};

namespace member_table_detail {

template <class M>
struct FieldOf;
template <class R, class T>
struct FieldOf<T R::*> {
    using Record = R;
    using Type = T;
};

template <auto Field>
using RecordOf = typename FieldOf<decltype(Field)>::Record;
template <auto Field>
using TypeOf = typename FieldOf<decltype(Field)>::Type;

template <auto Field, auto Read>
bool Present(const json::Object& object, const char* name) {
    TypeOf<Field> value{};
    return Read(object, name, value);
}

template <auto Field, auto Read>
bool Merge(const json::Object& object, const char* name, RecordOf<Field>& record) {
    TypeOf<Field> value = record.*Field;
    if (!Read(object, name, value)) return false;
    return AssignIfChanged(record.*Field, value);
}

}  // namespace member_table_detail

// The table row for the member `name`, read into `Field` with `Read` (by
// default the typed getter of the field's own kind).
template <auto Field, auto Read = &ReadMemberValue<member_table_detail::TypeOf<Field>>>
PayloadMember<member_table_detail::RecordOf<Field>> Member(const char* name, bool required = false) {
    return {name, required, &member_table_detail::Present<Field, Read>, &member_table_detail::Merge<Field, Read>};
}

template <class Record>
using MemberTable = std::vector<PayloadMember<Record>>;

// Stores every member of the table that the answer holds, of its kind;
// true when any field changed.
template <class Record>
bool ReadMembers(const MemberTable<Record>& table, const json::Object& object, Record& record) {
    bool changed = false;
    for (const PayloadMember<Record>& member : table) changed |= member.merge(object, member.name, record);
    return changed;
}

// Whether the answer holds every required member of the table, of its kind.
template <class Record>
bool HoldsRequired(const MemberTable<Record>& table, const json::Object& object) {
    for (const PayloadMember<Record>& member : table)
        if (member.required && !member.present(object, member.name)) return false;
    return true;
}

// What an answer lacks for the tables it is checked against: the required
// members it does not hold and the members it holds of another kind.
class AnswerCheck {
public:
    template <class Record>
    AnswerCheck& Against(const MemberTable<Record>& table, const json::Object& object) {
        for (const PayloadMember<Record>& member : table) {
            if (member.present(object, member.name)) continue;
            if (object.FindMemberConst(member.name) != object.end()) Note(m_wrong, member.name);
            else if (member.required) Note(m_missing, member.name);
        }
        return *this;
    }
    // Every member of the answer that is an object, checked against the
    // table as an answer of its own (an answer keyed by session, say);
    // members of other kinds are not read, so not checked.
    template <class Record>
    AnswerCheck& EachObjectAgainst(const MemberTable<Record>& table, const json::Object& object) {
        for (const json::Object::Member& member : object)
            if (const json::Object* inner = AsObject(member.element)) Against(table, *inner);
        return *this;
    }
    // True when nothing is wrong; otherwise false, with what is wrong in
    // words in `unread` (when given).
    bool Readable(std::string* unread) const;

private:
    static void Note(std::vector<std::string>& names, const std::string& name);
    std::vector<std::string> m_missing;
    std::vector<std::string> m_wrong;
};

}  // namespace Agent
