// The launch options of the program: the table of their names, how option
// names are recognised and how names and values are trimmed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Bootstrapper {

// Index into the option table; the comment gives the value's kind.
enum LaunchOption : int32_t {
    OPTION_INVALID = 0,          // never matched
    OPTION_AGENTDIR = 1,         // path
    OPTION_HCYDIR = 2,           // path
    OPTION_CLIENTDIR = 3,        // path
    OPTION_PATCHURL = 4,         // URL
    OPTION_SETUPDIR = 5,         // path
    OPTION_SPAWNED = 6,          // flag
    OPTION_TOMEPATH = 7,         // path
    OPTION_PROCESSPATH = 8,      // path
    OPTION_ELEVATED = 9,         // flag
    OPTION_ERROR = 10,           // integer
    OPTION_AGENTERROR = 11,      // integer
    OPTION_MFILURL = 12,         // URL
    OPTION_LATESTVERSION = 13,   // integer
    OPTION_FIXPERMISSIONS = 14,  // flag
    OPTION_FORCEUPDATE = 15,     // flag
    OPTION_TRANSPORT = 16,       // integer
    OPTION_LANG = 17,            // locale
    OPTION_LOCALE = 18,          // locale
    OPTION_SESSION = 19,         // text
    OPTION_PRODUCTTYPE = 20,     // word
    OPTION_MODE = 21,            // word
    OPTION_CRASHDELAY = 22,      // integer
    // The whole percent the bar stood at in the copy that restarted into
    // this one, where this one's bar starts.
    OPTION_PROGRESS = 23,        // integer
};

constexpr int32_t kLaunchOptionCount = 24;

// The table's name ("--agentdir"); "invalid" for an index outside the table.
const char* GetLaunchOptionName(int32_t option);

// The option whose name equals `name` ignoring case, in full;
// OPTION_INVALID when none does.
LaunchOption FindLaunchOption(std::string_view name);

// Blank, form feed, line feed, carriage return, tab, vertical tab and the
// double quote: option names and values lose them at both ends.
extern const char* const OptionTrimSet;

std::string TrimOptionText(std::string_view text);

// The value read as the C library's atoi does (leading white space, an
// optional sign, decimal digits; anything else gives 0), with values beyond
// the 32-bit range held at its ends instead of overflowing.
int32_t ParseOptionInteger(std::string_view text);

}  // namespace Bootstrapper
