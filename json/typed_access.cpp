/*
 * Reads and writes the members of a JSON object as plain C++ types. A getter looks the member up
 * by name, asks a cast visitor whether the element is of the wanted kind, and passes the held
 * value through a converter before storing it. Scalars and lists share this path, so the numeric
 * rules live in the small converters at the top, and each getter specialisation merely pairs a C++
 * type with a JSON kind and a converter. Setters wrap the value in an element and assign it to the
 * found or added member.
 */
#include "json/typed_access.h"

#include <cmath>
#include <limits>

namespace {

using json::UnknownElement;

// Every range test below is written so that NaN fails it.
std::int64_t TruncateToInt64(double value) {
    // Both bounds are exact doubles: -2^63 is itself a valid result, while 2^63 is one past the
    // largest. The test must come before the cast, because casting a double outside the target
    // range is undefined behaviour.
    if (value >= -0x1p63 && value < 0x1p63) {
        return static_cast<std::int64_t>(value);
    }
    return std::numeric_limits<std::int64_t>::min();
}

std::int32_t TruncateToInt32(double value) {
    // The open bounds lie one beyond the limits because the cast drops the fraction: -2147483648.9
    // still gives -2147483648 and 2147483647.9 gives 2147483647, while 2147483648.0 takes the
    // fallback.
    if (value > -2147483649.0 && value < 2147483648.0) {
        return static_cast<std::int32_t>(value);
    }
    return std::numeric_limits<std::int32_t>::min();
}

std::uint32_t LowBits32(double value) {
    // Going through the signed type keeps negative input defined, and the unsigned casts then
    // wrap: -2.7 becomes -2, then 4294967294. The fallback -2^63 has 32 zero low bits, hence 0.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(TruncateToInt64(value)));
}

float ToFloat(double value) {
    if (std::isnan(value)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    // From the midpoint between the largest float and 2^128 on, the nearest
    // float is infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (value >= kOverflow) {
        return std::numeric_limits<float>::infinity();
    }
    if (value <= -kOverflow) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

template <typename Kind>
const Kind* FindKind(const UnknownElement& element) {
    UnknownElement::ConstCastVisitor_T<Kind> visitor;
    element.Accept(visitor);
    return visitor.value_;
}

// A missing member and one of another kind both come back as null, so callers cannot tell them
// apart.
template <typename Kind>
const Kind* FindMember(const json::Object& object, const std::string& name) {
    const auto it = object.FindMemberConst(name);
    return it == object.end() ? nullptr : FindKind<Kind>(it->element);
}

// Kind is the JSON type looked for and T the C++ type handed out; convert bridges the two, as
// TruncateToInt32 does from Number to int32_t.
template <typename Kind, typename T, typename Convert>
bool GetScalar(const json::Object& object, const std::string& name, T& value, Convert convert) {
    const Kind* found = FindMember<Kind>(object, name);
    if (found == nullptr) {
        return false;
    }
    value = convert(found->Value());
    return true;
}

template <typename Kind, typename T, typename Convert>
bool GetList(const json::Object& object, const std::string& name, std::vector<T>& values,
             Convert convert) {
    const json::Array* array = FindMember<json::Array>(object, name);
    if (array == nullptr) {
        return false;
    }
    // Cleared only once the member is known to be an array, so a missing member keeps the caller's
    // old list.
    values.clear();
    for (const UnknownElement& element : *array) {
        if (const Kind* found = FindKind<Kind>(element)) {
            values.push_back(convert(found->Value()));
        }
    }
    // Asked for strings, ["a", 1] gives one entry and true, [] gives an empty list and true, and
    // [1, 2] gives false with the list already emptied.
    return array->Empty() || !values.empty();
}

// The converter for types that need no change.
template <typename T>
T Same(const T& value) {
    return value;
}

}  // namespace

template <>
bool JsonTryGet<std::string>(const json::Object& object, const std::string& name,
                             std::string& value) {
    return GetScalar<json::String>(object, name, value, Same<std::string>);
}

template <>
bool JsonTryGet<bool>(const json::Object& object, const std::string& name, bool& value) {
    return GetScalar<json::Boolean>(object, name, value, Same<bool>);
}

template <>
bool JsonTryGet<double>(const json::Object& object, const std::string& name, double& value) {
    return GetScalar<json::Number>(object, name, value, Same<double>);
}

template <>
bool JsonTryGet<float>(const json::Object& object, const std::string& name, float& value) {
    return GetScalar<json::Number>(object, name, value, ToFloat);
}

template <>
bool JsonTryGet<std::int32_t>(const json::Object& object, const std::string& name,
                              std::int32_t& value) {
    return GetScalar<json::Number>(object, name, value, TruncateToInt32);
}

template <>
bool JsonTryGet<std::uint32_t>(const json::Object& object, const std::string& name,
                               std::uint32_t& value) {
    return GetScalar<json::Number>(object, name, value, LowBits32);
}

template <>
bool JsonTryGet<std::int64_t>(const json::Object& object, const std::string& name,
                              std::int64_t& value) {
    return GetScalar<json::Number>(object, name, value, TruncateToInt64);
}

template <>
bool JsonTryGet<std::vector<std::string>>(const json::Object& object, const std::string& name,
                                          std::vector<std::string>& values) {
    return GetList<json::String>(object, name, values, Same<std::string>);
}

template <>
bool JsonTryGet<std::vector<bool>>(const json::Object& object, const std::string& name,
                                   std::vector<bool>& values) {
    return GetList<json::Boolean>(object, name, values, Same<bool>);
}

template <>
bool JsonTryGet<std::vector<double>>(const json::Object& object, const std::string& name,
                                     std::vector<double>& values) {
    return GetList<json::Number>(object, name, values, Same<double>);
}

template <>
bool JsonTryGet<std::vector<float>>(const json::Object& object, const std::string& name,
                                    std::vector<float>& values) {
    return GetList<json::Number>(object, name, values, ToFloat);
}

template <>
bool JsonTryGet<std::vector<std::int64_t>>(const json::Object& object, const std::string& name,
                                           std::vector<std::int64_t>& values) {
    return GetList<json::Number>(object, name, values, TruncateToInt64);
}

template <>
void JsonSet<std::string>(json::Object& object, const std::string& name, const std::string& value) {
    object.GetOrAddMember(name) = json::String(value);
}

template <>
void JsonSet<bool>(json::Object& object, const std::string& name, const bool& value) {
    object.GetOrAddMember(name) = json::Boolean(value);
}

template <>
void JsonSet<std::uint32_t>(json::Object& object, const std::string& name,
                            const std::uint32_t& value) {
    // A double holds 53 significant bits, so a 32-bit value is stored exactly and reads back
    // unchanged through the uint32_t getter.
    object.GetOrAddMember(name) = json::Number(static_cast<double>(value));
}

template <>
void JsonSet<double>(json::Object& object, const std::string& name, const double& value) {
    object.GetOrAddMember(name) = json::Number(value);
}
