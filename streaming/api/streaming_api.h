// The public face of streaming: start streaming for one manifest, ask for
// byte ranges of streamed files to be made local, ask how much of a file is
// here, change the process-wide settings, stop again. The bootstrapper
// calls InitializeStreaming with the manifest (a path or an "http://" URL)
// and a base directory, opens the package through the file stack, asks
// RequestStreamingData for what is not yet local (IsFileRangeLocal), and
// ends with ShutdownStreaming.
//
// All state behind it is process-wide: one manifest at a time, one
// installed request queue, one storage registry with its thread. Relative
// names are resolved against the base directory passed in; the process's
// working directory is never changed.
//
// Thread safety: InitializeStreaming and ShutdownStreaming are called from
// one thread, with no request in flight; the requests and queries may run
// on any thread while streaming runs.
#pragma once

#include "core/file/file_stack.h"
#include "core/file/file_types.h"
#include "streaming/request/completion_callback.h"
#include "streaming/request/request_queue.h"

#include <cstdint>
#include <string>

namespace Valdrex {
namespace Streaming {

// Written by RequestStreamingData: 0 the range is local, 1 still pending
// or given up, 2 failed, 3 the file is not served by streaming.
struct StreamingRequestStatus {
    int32_t status = 0;
};

// How long, and how often, a synchronous request waits for its range.
constexpr uint32_t kRequestWaitMs = 3600000;
constexpr int kRequestWaits = 4;

bool InitializeStreaming(const char* manifest, const char* baseDirectory, IQueue* queue, const char* cachePath);
void ShutdownStreaming();
bool IsStreamingInitialized();

int32_t GetStreamingChunkSize();
void SetStreamingChunkSize(int32_t size);

// Synchronous: true only when the range ends local (or the file is not
// streamed); a request given up after its waits, or cancelled by the
// program's quit flag, answers false with status 1.
bool RequestStreamingData(File::FileHandle* handle, uint64_t offset, uint64_t length,
                          StreamingRequestStatus* status, int32_t userValue);
bool RequestStreamingDataAsync(File::FileHandle* handle, uint64_t offset, uint64_t length,
                               CompletionCallback* callback, int32_t userValue);
// The same for the streamed path with id `pathId` (0: not streamed), for a
// caller that may outlive the handle it took the id from.
bool RequestStreamingDataAsyncForPath(uint32_t pathId, uint64_t offset, uint64_t length,
                                      CompletionCallback* callback, int32_t userValue);
// 1 when local (also with streaming off, a file that is not streamed or a
// length of 0), else 0.
int IsFileRangeLocal(File::FileHandle* handle, uint64_t offset, uint64_t length);

bool IsStreamedFile(const char* path, uint64_t* size);
bool IsPathRangeLocal(const char* path, uint64_t offset, uint64_t length);
uint64_t GetPathRangeLocalAmount(const char* path, uint64_t offset, uint64_t length);
bool SetPathRangeRemote(const char* path, uint64_t offset, uint64_t length);
int64_t GetFileLocalAmount(File::FileHandle* handle);
uint64_t GetFileRangeLocalAmount(File::FileHandle* handle, uint64_t offset, uint64_t length);

// Real files beneath the streaming layer.
void AcquireLowerStack(File::Layer** out);
bool IsPhysicalFile(const char* path);
bool IsPhysicalDirectory(const char* path);
bool PhysicalPathExists(const char* path);

void PauseStreaming();
void ResumeStreaming();
void DrainStreaming();

void DisableStreamingDownloads();
void EnableStreamingDownloads();
void CancelManifestDownloads();
bool IsStreamingOffline();
// The manifest's status text with the current download rate:
// "b,<bytes per second>" then ",<server>,<times chosen>,<active>" for every
// server chosen so far.
std::string GetStreamingStatusText();
void SetStreamingCookie(const char* name, const char* value);
void SetStreamingSynchronousRequests(bool synchronous);
void SetStreamingRequestTimeout(int32_t milliseconds);

// For tests: shuts streaming down and puts every setting back to its
// start value (chunk size, flush on close, downloads enabled, statistics).
void ResetStreamingForTesting();

}  // namespace Streaming
}  // namespace Valdrex
