// The core library's fatal error records: one static record, claimed
// atomically by the reporting thread, filled with the program's paths, a
// time stamp, a title, a short text and the critical-error text, handed to
// a chain of hooks and to the registered report writers, after which the
// process ends with the record's exit code. A second error while one is
// dispatched is not reported. Nothing in a normal run reports one.
//
//   code 0x13370001 "Fatal Exception" (exit code 1), 0x13370002
//   "Assertion Failure"; any other "Unknown Error"
//   title          "ERROR #%u (0x%08x) %s": low 16 bits, code, code name
//   short text     where, "(%u)" with a positive line, " : error %u: ", title
#pragma once

#include <cstdint>

namespace Valdrex {
namespace Debug {

constexpr uint32_t kFatalExceptionCode = 0x13370001;
constexpr uint32_t kAssertionFailureCode = 0x13370002;

// The registers of a faulting thread, when a record has them.
struct RegisterRecord {
    uint64_t values[18];  // rax rbx rcx rdx rdi rsi rbp rsp r8..r15 rip rflags
    uint64_t framePointer;
    uint64_t stackPointer;
    uint64_t instructionPointer;
    uint64_t thread;
    uint64_t crashed;  // non-zero names the report "Crash" rather than "Error"
};

struct ErrorRecord {
    const char* where = nullptr;  // source file of an assertion, exception name otherwise
    int32_t line = 0;
    int32_t reportKind = 0;
    uint32_t code = 0;
    int32_t exitCode = 0;
    const char* what = nullptr;
    const RegisterRecord* registers = nullptr;
    char shortText[128];
    char title[128];
    char criticalText[2048];
    char programPath[1024];
    char programFolder[1024];
    char programName[64];
    char timeStamp[64];
    char errorsFolder[1024];
};

const char* ErrorCodeName(uint32_t code);

using ReportWriter = void (*)(ErrorRecord* record);
using ReportCondition = int (*)(const ErrorRecord* record);
using PreHook = bool (*)(ErrorRecord* record);
using Hook = void (*)(ErrorRecord* record);

// At most 15 writers, run in order; the 16th is refused.
bool AddReportWriter(ReportWriter writer, ReportCondition condition);
bool AddReportWriter(ReportWriter writer);
// The hooks (null: none): the pre-hook ends the dispatch when it answers true.
void SetErrorHooks(PreHook pre, Hook first, Hook second, Hook third);

// Claims the record, fills it and dispatches it; false when the record was
// taken. A dispatch ends the process.
bool ReportError(uint32_t code, const char* where, int32_t line, const char* what, int32_t exitCode,
                 const RegisterRecord* registers = nullptr);

// Fills and runs the record: paths, time stamp, errors folder, texts, the
// writers; then _exit with its exit code. False when a dispatch runs.
bool DispatchError(ErrorRecord* record);

// The texts of DispatchError's steps, for the report writers and tests.
void FillErrorTexts(ErrorRecord* record);

// Forgets the writers and hooks (for tests).
void ResetErrorDispatchForTests();

}  // namespace Debug
}  // namespace Valdrex
