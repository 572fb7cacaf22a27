// The kind of an error report and the text sent for it: the user interface
// reports an error it shows (impression) and a click on its help link
// (click-through); the bootstrapper reports its silent failures (invisible).
#pragma once

#include <cstdint>
#include <string>

namespace hcq {
namespace analytics {

enum ErrorType : int32_t {
    ERROR_TYPE_IMPRESSION = 0,
    ERROR_TYPE_CLICK_THROUGH = 1,
    ERROR_TYPE_INVISIBLE = 2,
};

// "bootstrapper error-impression", "bootstrapper error-click-through",
// "bootstrapper error-invisible"; "bootstrapper error-unknown" for a value
// outside the three.
std::string ErrorTypeText(ErrorType type);

}  // namespace analytics
}  // namespace hcq
