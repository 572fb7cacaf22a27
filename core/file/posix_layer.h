// The POSIX file layer: the bottom working layer of the file stack, whose
// 32 handlers carry requests out with the operating system's file calls.
// Also preallocation, which works on handles opened through the stack, and
// the seam through which the streaming layer lets the POSIX layer reach the
// layers beneath it. The File API offers the preallocation from here; this
// layer includes nothing above the stack itself.
//
// Failures answer false and leave the calling thread's last error: 2 file
// missing or a directory, 4 open failed, 6 nothing written, 7 end of file,
// 8 bad argument or failed request, 9 unsupported request or failed zero
// fill, 11 no space left, 100 + errno for a failed system call.
#pragma once

#include <cstdint>

#include "core/file/file_stack.h"

namespace Valdrex {
namespace File {

const OperationTable* PosixLayerOps();

// While on, a file opened with OPEN_WRITE and without OPEN_SHARE_READ takes
// an exclusive, non-blocking lock. Starts off. Answers the previous value.
bool SetPosixLockSwitch(bool on);
bool GetPosixLockSwitch();

// A counted reference to the stack beneath the streaming layer, or to the
// whole process-wide stack when no provider is installed. The streaming
// layer installs its provider while it is pushed (null removes it). The
// caller releases the reference with ReleaseLayer.
using LowerStackProvider = void (*)(Layer** out);
void SetLowerStackProvider(LowerStackProvider provider);
void AcquireLowerStack(Layer** out);

// Preallocation of a file to `size` bytes.
struct PreallocateRequest {
    int64_t size = 0;
    // 1 made, 3 finished by zero fill or truncation, 4 finished by fast
    // preallocation, 5 cancelled.
    int32_t status = 1;
    // Called with the position reached; answering false cancels.
    bool (*progress)(int64_t position, void* userData) = nullptr;
    void* userData = nullptr;
    uint32_t blockSize = 1000000;
    uint8_t flag = 0;
};

void InitPreallocateRequest(PreallocateRequest* request);

// What every claim of space leaves free on its volume: the program's own
// floor, below which a run ends on its full-disk error.
constexpr int64_t kMinimumFreeBytes = 100000000;

// OPEN_PREALLOCATE_FAST reserves the space with fallocate (root only, as
// on the original platform); OPEN_PREALLOCATE_SLOW, when the fast way is
// not open to this user, writes zeros through the stack beneath the
// streaming layer. Neither ever claims space that would leave less than
// kMinimumFreeBytes free: a larger size fails at once with code 11 (no
// space) and writes nothing, and so does every size where the volume's
// free space cannot be read (with the reason's code).
// A reservation that fails is given back and never followed by a zero
// fill; a file system that cannot reserve space gets the file at its
// length, sparse (status 3). A zero fill that meets a full volume gives
// back what it wrote and fails with code 11.
bool Preallocate(const char* path, uint32_t openFlags, PreallocateRequest* request);
bool PreallocateFast(FileHandle* handle, PreallocateRequest* request);
bool PreallocateSlow(FileHandle* handle, PreallocateRequest* request);
// The open handle's preallocation as Preallocate does it with both flags:
// the fast way, else (only when it is not open to this user) the slow one.
bool PreallocateHandle(FileHandle* handle, PreallocateRequest* request);

}  // namespace File
}  // namespace Valdrex
