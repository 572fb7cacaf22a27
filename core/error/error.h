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

// Numbers of the recording components, the `source` of every record. Every
// module that records takes its number from here; a new component gets a
// number of its own.
enum ErrorSource : int32_t {
    ERROR_SOURCE_POSIX = 1,           // the core file layer (POSIX layer, file API)
    ERROR_SOURCE_LOCK_FILE = 2,       // the partial files' lock files
    ERROR_SOURCE_PROCESS = 3,         // the process launcher
    ERROR_SOURCE_ARCHIVE = 4,         // the archive library
    ERROR_SOURCE_MANIFEST = 20,       // the streaming layer's manifests
    ERROR_SOURCE_DOWNLOAD = 21,       // the download transport
    ERROR_SOURCE_PARTIAL_FILE = 22,   // the partial files
};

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

// The state itself has no destructor: it stays usable while the thread's
// other thread-local objects and, on the main thread, the static objects
// are destroyed (module shutdowns run then and may still fail).
class ErrorState {
public:
    int32_t code = 0;         // the last error code a recording module stored
    int32_t systemError = 0;  // the system error number of the last failed call
    ErrorChain* chain = nullptr;

    constexpr ErrorState() = default;
    ErrorState(const ErrorState&) = delete;
    ErrorState& operator=(const ErrorState&) = delete;

    // The calling thread's state. Its chain is freed when the thread's
    // thread-local objects are destroyed; from then on the thread records
    // nothing more (as while recording is off), and the code words still work.
    static ErrorState& Current();

    // Installs chain as the calling thread's chain and frees the previous
    // one unless it is the same. Returns the previous chain when it is the
    // same one (still alive), else null. Once the thread's chain has been
    // freed at its end, the chain given is freed instead of installed.
    static ErrorChain* SetChain(ErrorChain* chain);
};

// Pushes a record onto the calling thread's chain; the code word is left
// alone. Null message counts as "". Null while recording is off and once
// the thread's chain has been freed at its end.
ErrorChain* RecordError(int32_t code, const char* message, int32_t source);

// The calling thread's code word; 0 on a thread that never stored one.
int32_t GetLastError();

// The depth of the calling thread's newest record (-1: none). Taken before
// an operation, it tells the records the operation made from older ones.
int32_t ErrorDepth();
// The calling thread's newest record when it is newer than `depth` (an
// ErrorDepth taken before), else null; `next` leads to the older ones.
const ErrorChain* ErrorsSince(int32_t depth);

// The process-wide recording switch, on at start.
void SetErrorRecording(bool on);
bool IsErrorRecording();

}  // namespace Valdrex
