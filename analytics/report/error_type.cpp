/*
 * Picks the text by a switch without a default, so a value outside the enum, such as 7, leaves it
 * and gets the unknown text.
 */
#include "analytics/report/error_type.h"

namespace hcq {
namespace analytics {

std::string ErrorTypeText(ErrorType type) {
    switch (type) {
        case ERROR_TYPE_IMPRESSION: return "bootstrapper error-impression";
        case ERROR_TYPE_CLICK_THROUGH: return "bootstrapper error-click-through";
        case ERROR_TYPE_INVISIBLE: return "bootstrapper error-invisible";
    }
    return "bootstrapper error-unknown";
}

}  // namespace analytics
}  // namespace hcq
