/*
 * Turns error numbers into fixed-form code text and builds the help address for such a text. The
 * two public formatters differ only in the component they hand to Format, which lends
 * FormatErrorCode a stack buffer and turns a failure into an empty string. GetErrorHelpUrl formats
 * nothing itself and takes the finished text.
 */
#include "bootstrapper/errors/error_code.h"

#include <cstdio>

#include "bootstrapper/locale/locale_code.h"
#include "platform/settings.h"

namespace Bootstrapper {

namespace {

std::string Format(const char* component, int32_t number) {
    char buffer[kErrorCodeBufferSize];
    return FormatErrorCode("HLC", component, number, buffer, sizeof buffer) ? std::string(buffer)
                                                                            : std::string();
}

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a space becomes "%20" and a multi-byte character several escapes. The
// bytes must be unsigned, or those above 0x7F could index kHex negatively.
std::string PercentEncode(const std::string& s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (IsUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

// Number 90 with "HLC" and "BTS" gives "VDXHLCBTS0000005A"; -1 ends in FFFFFFFF.
bool FormatErrorCode(const char* platform, const char* component, int32_t number, char* buffer,
                     size_t bufferSize) {
    if (buffer == nullptr || bufferSize < kErrorCodeBufferSize) {
        if (buffer != nullptr && bufferSize > 0) buffer[0] = '\0';
        return false;
    }
    // "%3s" is a minimum width: a longer code makes a longer text, so the
    // write is bounded and a cut text reported as a failure.
    const int n = std::snprintf(buffer, bufferSize, "VDX%3s%3s%08X", platform ? platform : "",
                                component ? component : "", static_cast<unsigned>(number));
    // The count n leaves out the terminator, so n equal to bufferSize already means a cut text.
    if (n < 0 || static_cast<size_t>(n) >= bufferSize) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

std::string FormatBootstrapperErrorCode(int32_t number) { return Format("BTS", number); }
std::string FormatAgentErrorCode(int32_t number) { return Format("AGT", number); }

std::string GetErrorHelpUrl(const std::string& locale, const std::string& errorCode) {
    // The locale enters the path unencoded, so anything IsLocaleCode rejects is replaced by enUS.
    const std::string code = IsLocaleCode(locale) ? locale : std::string("enUS");
    return "http://" + Platform::GetSetting("RedirectServiceHost") + "/App/" + code + "/setup/error/" +
           PercentEncode(errorCode);
}

}  // namespace Bootstrapper
