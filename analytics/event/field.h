// Named values that reports hand to their sinks. A sink knows some names per
// value type and ignores every other field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hcq {
namespace analytics {

template <class T>
struct Field {
    std::string name;
    T value;
};

// A custom variable of the web-analytics protocol: slot, name, scope code
// and value.
struct CustomVariable {
    int32_t index = 0;
    std::string name;
    int32_t scope = 0;
    std::string value;
};

using CustomVariables = std::vector<CustomVariable>;

}  // namespace analytics
}  // namespace hcq
