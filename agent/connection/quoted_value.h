// Readers of the agent's probe reply. The agent writes each member as the
// quoted key, a blank, a colon, a blank and the value; these readers scan
// the raw body for that form rather than parsing JSON, and decode no
// escapes. They never read outside the body and accept any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Agent {

// The text of the quoted value of `key`: from the first occurrence of the
// key in double quotes, the search for the value's opening quote starts
// three characters past the key's closing quote; the value ends at the next
// double quote not preceded by a backslash. Nothing when the key, either
// quote of the value or the end is missing.
std::optional<std::string_view> FindQuotedValue(std::string_view body, std::string_view key);

// Copies the value of `key` into `out` only when it has at most
// `capacity` - 1 characters (the size of the record's text buffer, its
// terminator counted). False, with `out` unchanged, otherwise.
bool CopyQuotedValue(std::string_view body, std::string_view key, size_t capacity, std::string& out);

// The number after the quoted key: everything but digits, "-" and "." is
// skipped, then an optional "-" and the digits are read. Nothing when
// neither was read or the number does not fit 32 bits.
std::optional<int32_t> FindNumberValue(std::string_view body, std::string_view key);

}  // namespace Agent
