// The per-thread last error of the core library: a code word, the last
// system error number and a chain of the thread's recent error records,
// each carrying the texts of the records below it.
//
// Failing operations return false, null or a code and leave the detail
// here; each thread sees only its own state, so nothing is locked.
#pragma once

#include <cstdint>
#include <string>

namespace Valdrex {

// One error record; newest first, at most kMaxRecords per chain.
struct ErrorChain {
    static constexpr int kMaxRecords = 16;

    ErrorChain() = default;
    ErrorChain(const ErrorChain&) = delete;
    ErrorChain& operator=(const ErrorChain&) = delete;

    ErrorChain* next = nullptr;  // the next older record
    int32_t depth = 0;           // 0 for a chain's first record, then +1 per push
    std::string text;            // "[depth] err=code text=message\n" + the older text
    std::string message;         // the message as passed, whole
    int32_t code = 0;
    int32_t source = 0;  // number of the recording module

    // Adds a record in front of chain (which may be null) and returns the
    // newest record. When chain was not empty the newest record keeps
    // chain's address, so a pointer to the chain stays valid. Null while
    // recording is off.
    static ErrorChain* Push(ErrorChain* chain, int32_t code, const char* message, int32_t source);

    // Frees every record of the chain.
    static void Free(ErrorChain* chain);
};

class ErrorState {
public:
    int32_t code = 0;         // the last error code a recording module stored
    int32_t systemError = 0;  // the system error number of the last failed call
    ErrorChain* chain = nullptr;

    ErrorState() = default;
    ErrorState(const ErrorState&) = delete;
    ErrorState& operator=(const ErrorState&) = delete;
    ~ErrorState() { ErrorChain::Free(chain); }

    // The calling thread's state, made on first use, freed when it ends.
    static ErrorState& Current();

    // Installs chain as the calling thread's chain and frees the previous
    // one unless it is the same. Returns the previous chain when it is the
    // same one (still alive), else null.
    static ErrorChain* SetChain(ErrorChain* chain);
};

// Pushes a record onto the calling thread's chain; the code word is left
// alone. Null message counts as "". Null while recording is off.
ErrorChain* RecordError(int32_t code, const char* message, int32_t source);

// The calling thread's code word; 0 on a thread that never stored one.
int32_t GetLastError();

// The process-wide recording switch, on at start.
void SetErrorRecording(bool on);
bool IsErrorRecording();

}  // namespace Valdrex
