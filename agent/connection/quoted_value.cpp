/*
 * Pulls single values out of raw reply text by position, without building a document tree. The
 * value readers find the key through FindQuotedKey and scan on from there, and CopyQuotedValue
 * puts a length limit on the text reader. A returned view points into the caller's body and lasts
 * only as long as that body does.
 */
#include "agent/connection/quoted_value.h"

namespace Agent {
namespace {

// Position just past the closing quote of "key", or npos.
size_t FindQuotedKey(std::string_view body, std::string_view key) {
    std::string quoted;
    quoted.reserve(key.size() + 2);
    quoted += '"';
    quoted.append(key.data(), key.size());
    quoted += '"';
    const size_t at = body.find(quoted);
    if (at == std::string_view::npos) return std::string_view::npos;
    return at + quoted.size();
}

}  // namespace

std::optional<std::string_view> FindQuotedValue(std::string_view body, std::string_view key) {
    const size_t afterKey = FindQuotedKey(body, key);
    if (afterKey == std::string_view::npos) return std::nullopt;
    // afterKey - 1 is the key's closing quote; the scan starts three past it.
    const size_t from = afterKey + 2;
    // With `"k" : "v"` the key ends at 3, the scan starts at 5, the quotes are found at 6 and 8,
    // and the one character at 7 is returned.
    if (from >= body.size()) return std::nullopt;
    const size_t open = body.find('"', from);
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = open + 1;
    for (;; ++close) {
        close = body.find('"', close);
        if (close == std::string_view::npos) return std::nullopt;
        if (body[close - 1] != '\\') break;
    }
    return body.substr(open + 1, close - open - 1);
}

bool CopyQuotedValue(std::string_view body, std::string_view key, size_t capacity, std::string& out) {
    const std::optional<std::string_view> value = FindQuotedValue(body, key);
    if (!value || value->size() + 1 > capacity) return false;
    out.assign(value->data(), value->size());
    return true;
}

std::optional<int32_t> FindNumberValue(std::string_view body, std::string_view key) {
    size_t at = FindQuotedKey(body, key);
    if (at == std::string_view::npos) return std::nullopt;
    // A "." ends the skip but is not read, so ".5" gives nothing while "12.7" gives 12.
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (at < body.size() && !isDigit(body[at]) && body[at] != '-' && body[at] != '.') ++at;
    bool negative = false;
    bool any = false;
    if (at < body.size() && body[at] == '-') {
        negative = true;
        any = true;
        ++at;
    }
    int64_t value = 0;
    while (at < body.size() && isDigit(body[at])) {
        any = true;
        value = value * 10 + (body[at] - '0');
        // Checked after each digit, so the 64-bit sum cannot overflow. The limit is one above
        // INT32_MAX because -2147483648 is valid; the positive number is refused below.
        if (value > int64_t{2147483648}) return std::nullopt;
        ++at;
    }
    if (!any) return std::nullopt;
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace Agent
