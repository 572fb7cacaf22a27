// Error-code texts ("VDXHLCBTS00000032") and the help link of the error
// screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Bootstrapper {

// A code text has 17 characters; its buffer needs 18 bytes.
constexpr size_t kErrorCodeBufferSize = 18;

// Writes "VDX", the platform and component codes (each right-aligned in at
// least three places) and the number as eight upper-case hex digits. False,
// with an empty text when the buffer allows, when the buffer is smaller than
// 18 bytes or the text would not fit.
bool FormatErrorCode(const char* platform, const char* component, int32_t number, char* buffer,
                     size_t bufferSize);

// The code text with "HLC" and "BTS" or "AGT"; empty when formatting fails.
std::string FormatBootstrapperErrorCode(int32_t number);
std::string FormatAgentErrorCode(int32_t number);

// "http://<redirect host>/App/<locale>/setup/error/<code text>". A locale
// that is not four letters counts as not given and "enUS" is used; the code
// text is percent-encoded outside the unreserved characters.
std::string GetErrorHelpUrl(const std::string& locale, const std::string& errorCode);

}  // namespace Bootstrapper
