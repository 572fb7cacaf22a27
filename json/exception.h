// The JSON library's error type: every failure of the document model, the
// reader and the casts is a json::Exception whose message is its text.
#pragma once

#include <stdexcept>
#include <string>

namespace json {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace json
