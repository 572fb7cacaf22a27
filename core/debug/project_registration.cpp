/*
 * Keeps the product's registration in one static structure and connects it to error reporting.
 * RegisterProject fills the structure, installs the fault handler unless the user disabled it, and
 * adds the report writers; during a dispatch LaunchErrorReporter reads the structure back to start
 * the reporter. RegisterProject must come before the report file and attachment setters, because
 * it clears both fields, and should run once, because each call appends its writers again.
 */
#include "core/debug/project_registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/debug/fault_handler.h"
#include "core/debug/vigilor_report.h"
#include "core/file/program_paths.h"
#include "core/process/process.h"
#include "platform/bundle.h"
#include "platform/process_spawn.h"

namespace Valdrex {
namespace Debug {
namespace {

ProjectRegistration g_registration;
std::atomic<ProjectTextFunction> g_projectText{nullptr};

void Copy(char* out, size_t size, const char* text) {
    if (size == 0) return;
    size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i) out[i] = text[i];
    out[i] = '\0';
}

void EmptyWriter(ErrorRecord*) {}

bool Exists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Keeps the last two decimal digits of a and the last one of b: a = 312 and b = 47 give 19000011 +
// 120000 + 700 = 19120711.
int ComputeProjectId(int a, int b) {
    return 19000011 + (a % 100) * 10000 + (b % 10) * 100;
}

void WriteProjectText(char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    const ProjectRegistration& r = g_registration;
    std::snprintf(out, size, "Project: %d\nBuild: %d\nProject Name: %s\n%s\n", r.projectId, r.build, r.productName, "");
}

void SetProjectTextFunction(ProjectTextFunction function) {
    g_projectText.store(function);
}

ProjectTextFunction GetProjectTextFunction() {
    return g_projectText.load();
}

// The reference is to the live structure, so later setter calls show through it.
const ProjectRegistration& GetProjectRegistration() {
    return g_registration;
}

void SetRegisteredReportFile(const char* path) {
    Copy(g_registration.reportFile, sizeof g_registration.reportFile, path);
}

void SetRegisteredAttachment(const char* path) {
    Copy(g_registration.attachment, sizeof g_registration.attachment, path);
}

void RegisterProject(const char* productName, int32_t build, int32_t projectId) {
    g_registration = ProjectRegistration{};
    Copy(g_registration.productName, sizeof g_registration.productName, productName);
    // The last decimal digit is replaced by 1: builds 12340 and 12345 both register as 12341.
    g_registration.build = build - build % 10 + 1;
    g_registration.projectId = projectId;
    char folder[1024] = {};
    if (App::GetProgramDirectory(folder, sizeof folder)) {
        const size_t n = std::strlen(folder);
        if (n > 1 && folder[n - 1] == '/') folder[n - 1] = '\0';
    }
    Copy(g_registration.programFolder, sizeof g_registration.programFolder, folder);
    const std::string reporter = std::string(folder) + "/Emberhold.app/Contents/Resources/Error Reporter.app";
    const std::string executable = Platform::BundleExecutablePath(reporter);
    // The field stays empty when the executable is missing, and LaunchErrorReporter then starts
    // nothing.
    if (Exists(executable)) Copy(g_registration.reporterExecutable, sizeof g_registration.reporterExecutable, executable.c_str());
    Copy(g_registration.configuration, sizeof g_registration.configuration, "Release");
    if (!IsFaultHandlerDisabledByUser()) InstallFaultHandler();
    SetProjectTextFunction(WriteProjectText);
    // Writers run in the order they are added, so WriteReportFile has finished before
    // LaunchErrorReporter reads the report file's path.
    AddReportWriter(WriteReportFile);
    AddReportWriter(EmptyWriter);
    AddReportWriter(LaunchErrorReporter);
}

// The first candidate whose executable exists wins, so order them by preference; the first count
// entries must not be null. Paths of up to 1023 characters are accepted and then cut to size, so
// an out of 1024 bytes holds any of them.
void FindErrorReporter(char* out, size_t size, const char* const* candidates, int count, const char* folder) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    for (int i = 0; i < count && candidates != nullptr; ++i) {
        const std::string bundle = std::string(folder != nullptr ? folder : "") + "/" + candidates[i];
        const std::string executable = Platform::BundleExecutablePath(bundle);
        if (Exists(executable) && executable.size() < 1024) {
            Copy(out, size, executable.c_str());
            return;
        }
    }
}

bool StartProgram(const char* path, const char* argument) {
    if (path == nullptr || path[0] == '\0') return false;
    // As every program is started: clean signals, the standard streams
    // alone, and as the user a run with root's rights acts for.
    Platform::PreparedLaunch launch;
    if (!launch.Prepare()) return false;
    // A null argument ends the list early, and the program starts with its path alone.
    char* argv[] = {const_cast<char*>(path), const_cast<char*>(argument), nullptr};
    return launch.Start(path, argv) > 0;
}

void LaunchErrorReporter(ErrorRecord* record) {
    const ProjectRegistration& r = g_registration;
    if (record == nullptr || r.reporterExecutable[0] == '\0' || r.reportFile[0] == '\0') return;
    // Four places hold the longest list, report file, "-attachment" and its path, plus a closing
    // null. The executable is passed separately and is not counted in argc.
    const char* argv[4] = {r.reportFile, nullptr, nullptr, nullptr};
    int argc = 1;
    if (r.attachment[0] != '\0') {
        argv[argc++] = "-attachment";
        argv[argc++] = r.attachment;
    }
    Process::LaunchWithArgv(r.reporterExecutable, argc, argv, nullptr, nullptr, false, nullptr, false);
}

}  // namespace Debug
}  // namespace Valdrex
