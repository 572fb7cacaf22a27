// json::Reader turns a JSON text into a json::Object. The whole text is cut
// into tokens first, then parsed; every error is an exception with a fixed
// message and the location of the offending character or token.
#pragma once

#include "json/elements.h"
#include "json/exception.h"

#include <cstdint>
#include <string>

namespace json {

class Reader {
public:
    // All counts from 0; position is the byte offset in the text.
    struct Location {
        std::int32_t line = 0;
        std::int32_t column = 0;
        std::int32_t position = 0;
    };

    class ScanException : public Exception {
    public:
        ScanException(const std::string& message, const Location& where)
            : Exception(message), location(where) {}
        Location location;
    };

    // Locations are all zero when the tokens ran out.
    class ParseException : public Exception {
    public:
        ParseException(const std::string& message, const Location& first, const Location& last)
            : Exception(message), start(first), end(last) {}
        Location start;
        Location end;
    };

    // Objects and arrays nest at most this deep, the document counting as
    // one; deeper input fails with a ParseException instead of exhausting
    // the stack.
    static constexpr int kMaxDepth = 512;

    // Reads one object from the text and appends its members to the target.
    // Callers pass an empty object; on an exception the target may hold the
    // members read before the error.
    static void Read(Object& target, const std::string& text);

private:
    class Parser;
};

}  // namespace json
