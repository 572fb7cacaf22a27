/*
 * Turns command-line text into launch options: names are matched against one table, and values are
 * trimmed or read as 32-bit integers. The LaunchOption value doubles as the table index, so lookup
 * by number and search by name agree only while the enum and the table keep the same order.
 */
#include "bootstrapper/options/launch_option.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cctype>
#include <limits>

namespace Bootstrapper {

namespace {

constexpr const char* kOptionNames[kLaunchOptionCount] = {
    "invalid",       "--agentdir",   "--hcydir",         "--clientdir",      "--patchurl",
    "--setupdir",    "--spawned",    "--tomepath",       "--processpath",    "--elevated",
    "--error",       "--agenterror", "--mfilurl",        "--latestversion",  "--fixpermissions",
    "--forceupdate", "--transport",  "--lang",           "--locale",         "--session",
    "--producttype", "--mode",       "--crashdelay",     "--progress",
};

}  // namespace

const char* const OptionTrimSet = " \f\n\r\t\v\"";

const char* GetLaunchOptionName(int32_t option) {
    if (option < 0 || option >= kLaunchOptionCount) return kOptionNames[OPTION_INVALID];
    return kOptionNames[option];
}

LaunchOption FindLaunchOption(std::string_view name) {
    // Starts at 1 so that the text "invalid" in slot 0 is not matched as an option.
    for (int32_t i = 1; i < kLaunchOptionCount; ++i) {
        if (boost::algorithm::iequals(name, std::string_view(kOptionNames[i]))) {
            return static_cast<LaunchOption>(i);
        }
    }
    return OPTION_INVALID;
}

std::string TrimOptionText(std::string_view text) {
    const std::string_view set(OptionTrimSet);
    const size_t first = text.find_first_not_of(set);
    // Empty text, or text made of trim characters alone, ends here; past this check the backward
    // search must find a character.
    if (first == std::string_view::npos) return std::string();
    const size_t last = text.find_last_not_of(set);
    return std::string(text.substr(first, last - first + 1));
}

int32_t ParseOptionInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping after each digit keeps the next multiplication well inside 64 bits, however
        // long the digit run. The limit is 2147483648, so "-2147483648" converts exactly while
        // "2147483648" comes back as 2147483647.
        if (value > kLimit) value = kLimit;
    }
    if (negative) return static_cast<int32_t>(-value);
    return value >= kLimit ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(value);
}

}  // namespace Bootstrapper
