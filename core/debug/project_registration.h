// The registration of a product with the core library's error reporting:
// who the product is, where its error-reporter application lies, and the
// report writers that an error dispatch runs (the report file, then the
// reporter's start). Nothing in a normal run registers a product.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/debug/error_dispatch.h"

namespace Valdrex {
namespace Debug {

struct ProjectRegistration {
    char reporterExecutable[1024];
    char programFolder[1024];
    char productName[64];
    char configuration[64];
    int32_t build;
    int32_t projectId;
    char reportFile[1024];  // the last report written
    char attachment[1024];
};

// 19000011 + (a mod 100) x 10000 + (b mod 10) x 100.
int ComputeProjectId(int a, int b);

// Registers the product with configuration "Release" and the build rounded
// down to a multiple of ten plus one; looks for "Error Reporter.app" in the
// resources of "Emberhold.app" in the program folder (kept only when its
// executable exists); installs the facility's fault handler (unless the
// user default "DisableExceptionHandler" is true), sets the project text
// function and registers the report file writer, an empty writer and the
// reporter's start. A normal run registers nothing: its faults go to the
// crash handler of the diagnostics module.
void RegisterProject(const char* productName, int32_t build, int32_t projectId);

// The project text: "Project: %d\n", "Build: %d\n", "Project Name: %s\n"
// and an empty line, with the registered values.
void WriteProjectText(char* out, size_t size);
using ProjectTextFunction = void (*)(char* out, size_t size);
// The function that gives the project text (none until a registration).
void SetProjectTextFunction(ProjectTextFunction function);
ProjectTextFunction GetProjectTextFunction();

const ProjectRegistration& GetProjectRegistration();
void SetRegisteredReportFile(const char* path);
void SetRegisteredAttachment(const char* path);

// The first of `candidates` in `folder` that is a bundle with an existing
// executable: its executable's path (at most 1023 characters), else "".
void FindErrorReporter(char* out, size_t size, const char* const* candidates, int count, const char* folder);

// Starts `path` with one argument, as platform/process_spawn.h starts every
// program; true once the program runs (the child is left to the caller's
// process to collect).
bool StartProgram(const char* path, const char* argument);

// The registered writer that starts the reporter with the report file (and
// "-attachment" and the attachment as two arguments when one is set).
void LaunchErrorReporter(ErrorRecord* record);

}  // namespace Debug
}  // namespace Valdrex
