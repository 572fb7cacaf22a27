/*
 * Turns a record's numeric priority and platform into string literals, with "None" for unlisted
 * values; the literals outlive every report, so the crash path can write them without allocating.
 */
#include "diagnostics/report/crash_report_info.h"

namespace Valdrex {
namespace Debug {

const char* PriorityText(int priority) {
    switch (priority) {
        case 0: return "1 - Critical";
        case 1: return "2 - High";
        case 2: return "3 - Medium";
        case 3: return "4 - Low";
        default: return "None";
    }
}

const char* PlatformText(int platform) {
    switch (platform) {
        case 0: return "All";
        case 1: return "All PC";
        case 2: return "All Mac";
        default: return "None";
    }
}

}  // namespace Debug
}  // namespace Valdrex
