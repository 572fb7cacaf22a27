// Compare-and-assign helpers of the payload readers: each stores the new
// value only when it differs and tells whether it did. Doubles differ when
// they compare unequal or either is not a number; lists compare by length
// and element by element, maps by size and pair by pair in key order.
#pragma once

#include <cmath>

namespace Agent {

template <class T>
bool AssignIfChanged(T& field, const T& value) {
    if (field == value) return false;
    field = value;
    return true;
}

inline bool AssignIfChanged(double& field, const double& value) {
    if (field == value && !std::isnan(field) && !std::isnan(value)) return false;
    field = value;
    return true;
}

}  // namespace Agent
