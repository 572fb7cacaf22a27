// Registering the platform's error-reporter application with the crash
// reporter, and the bootstrapper's part of every crash report. A run looks
// for "Valdrex Error.app" whenever it learns a place it may be (the agent
// directory, after an agent install); each find installs the crash handler
// again with the newest reporter path.
#pragma once

#include <string>

#include "diagnostics/report/crash_report_info.h"

namespace Bootstrapper {

constexpr const char* kErrorReporterBundleName = "Valdrex Error.app";

// Looks for the reporter, in this order: inside the main bundle at
// Contents/MacOS, in the folder that holds the main bundle, in that
// folder's parent, and in `folder` (a trailing separator removed). The
// first bundle that exists and may be started (owned by root or by the
// user, writable by no one else) is registered, and the crash reporter is
// installed with FillCrashReportInfo; false when none qualifies. A run as
// root for root registers one that root alone controls: it never starts
// it, but has the crash handler. `version` is not used.
bool RegisterCrashReporter(const std::string& folder, const std::string& version);

// Project 127, the main bundle's name without its extension, "Bootstrapper "
// and its four-part version, module "Bootstrapper", priority -1, platform 2.
// The bundle is read at each call; the crash reporter calls it only while
// preparing its record, never while crashing.
void FillCrashReportInfo(Valdrex::Debug::CrashReportInfo* report);

// ComputeProjectId(15, 0); nothing in a run needs it.
int GetBootstrapperProjectId();

}  // namespace Bootstrapper
