// Typed access to the members of a json::Object by name. A getter never
// throws: a missing member or one of another kind gives false and leaves the
// caller's variable as it was. A setter replaces whatever the member held,
// keeping its place, or appends a new member at the end.
#pragma once

#include "json/elements.h"

#include <cstdint>
#include <string>
#include <vector>

// Only the specialisations below exist.
template <typename T>
bool JsonTryGet(const json::Object& object, const std::string& name, T& value) = delete;

template <>
bool JsonTryGet<std::string>(const json::Object& object, const std::string& name,
                             std::string& value);
template <>
bool JsonTryGet<bool>(const json::Object& object, const std::string& name, bool& value);
template <>
bool JsonTryGet<double>(const json::Object& object, const std::string& name, double& value);
// Rounded to the nearest float; beyond the float range gives infinity.
template <>
bool JsonTryGet<float>(const json::Object& object, const std::string& name, float& value);
// Truncated toward zero; outside the 32-bit range, or NaN, gives -2147483648.
template <>
bool JsonTryGet<std::int32_t>(const json::Object& object, const std::string& name,
                              std::int32_t& value);
// The low 32 bits of the value truncated to a signed 64-bit integer: -1 gives
// 4294967295, 4294967296 gives 0; outside the 64-bit range, or NaN, gives 0.
template <>
bool JsonTryGet<std::uint32_t>(const json::Object& object, const std::string& name,
                               std::uint32_t& value);
// Truncated toward zero; outside the 64-bit range, or NaN, gives
// -9223372036854775808.
template <>
bool JsonTryGet<std::int64_t>(const json::Object& object, const std::string& name,
                              std::int64_t& value);

// Array getters: the member must be an array. The list is emptied, then gets
// every element of its kind, converted as above; others are skipped. True when
// the array is empty or at least one element was taken.
template <>
bool JsonTryGet<std::vector<std::string>>(const json::Object& object, const std::string& name,
                                          std::vector<std::string>& values);
template <>
bool JsonTryGet<std::vector<bool>>(const json::Object& object, const std::string& name,
                                   std::vector<bool>& values);
template <>
bool JsonTryGet<std::vector<double>>(const json::Object& object, const std::string& name,
                                     std::vector<double>& values);
template <>
bool JsonTryGet<std::vector<float>>(const json::Object& object, const std::string& name,
                                    std::vector<float>& values);
template <>
bool JsonTryGet<std::vector<std::int64_t>>(const json::Object& object, const std::string& name,
                                           std::vector<std::int64_t>& values);

template <typename T>
void JsonSet(json::Object& object, const std::string& name, const T& value) = delete;

template <>
void JsonSet<std::string>(json::Object& object, const std::string& name, const std::string& value);
template <>
void JsonSet<bool>(json::Object& object, const std::string& name, const bool& value);
template <>
void JsonSet<std::uint32_t>(json::Object& object, const std::string& name,
                            const std::uint32_t& value);
template <>
void JsonSet<double>(json::Object& object, const std::string& name, const double& value);
