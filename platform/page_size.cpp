/*
 * Asks sysconf inside a static initializer, which C++ runs once even when several threads arrive
 * together.
 */
#include "platform/page_size.h"

#include <unistd.h>

namespace Platform {

std::size_t PageSize() {
    static const std::size_t size = [] {
        const long answer = sysconf(_SC_PAGESIZE);
        return answer > 0 ? static_cast<std::size_t>(answer) : std::size_t{4096};
    }();
    return size;
}

}  // namespace Platform
