// The product's part of a crash report: who the report is for and how the
// error reporter files it. The crash reporter makes one with the defaults
// below and hands it to the product's fill function.
#pragma once

#include <string>

namespace Valdrex {
namespace Debug {

struct CrashReportInfo {
    int projectId = -1;  // -1: no project block, and no reporter is started
    std::string application;
    std::string buildNumber;
    std::string module;
    std::string language;
    std::string reportPath;  // the report file handed to the reporter
    int issueType = 0;       // 0 is written as "Exception", others leave the block out
    int priority = -1;       // 0..3: "1 - Critical" .. "4 - Low"; others "None"
    int platform = 2;        // 0 "All", 1 "All PC", 2 "All Mac"; others "None"
};

using CrashReportFill = void (*)(CrashReportInfo* info);

// "Exception", the priority and the platform texts of the report's blocks.
const char* PriorityText(int priority);
const char* PlatformText(int platform);

}  // namespace Debug
}  // namespace Valdrex
