// The File API: the plain functions through which the whole system touches
// files. Each fills one OperationBlock, dispatches it through a counted
// reference to the top of the process-wide file stack (or a given holder for
// the *OnStack forms) and copies the result out. Failures answer false (0,
// or an empty result) and leave the detail in the calling thread's last
// error; out-parameters keep their values on failure, except the count of
// the read functions, which is 0 after a failed read.
//
// The arrow runs from here down: the API includes the POSIX layer for the
// preallocation it offers (Preallocate, PreallocateRequest), and the error
// accessors it shares with the layers live beneath both in file_error.h.
// The POSIX layer never includes this file; what it asks of the whole stack
// goes straight to the dispatcher.
#pragma once

#include <cstdint>

#include "core/file/file_error.h"
#include "core/file/file_stack.h"
#include "core/file/file_types.h"
#include "core/file/posix_layer.h"

namespace Valdrex {
namespace File {

int32_t GetPathType(const char* path);
int32_t GetPathTypeOnStack(Layer** holder, const char* path);
bool IsRegularFile(const char* path);
bool IsDirectory(const char* path);

// Only a regular file opens: a directory fails with code 2, a pipe or a
// device with code 4, at once and without waiting for a peer.
bool Open(const char* path, uint32_t openFlags, FileHandle** outHandle);
bool OpenOnStack(Layer** holder, const char* path, uint32_t openFlags, FileHandle** outHandle);
// As OpenOnStack (a null holder: the process-wide stack), never following a
// link in the last component; a file the flags make gets `createMode`, and
// `exclusiveLock` takes a non-blocking flock on the descriptor.
bool OpenNoFollow(Layer** holder, const char* path, uint32_t openFlags, uint32_t createMode, bool exclusiveLock,
                  FileHandle** outHandle);
// A handle over `descriptor`, a regular file the caller opened with
// `openFlags`' access and named `path`; the handle owns the descriptor from
// here on (it is closed when this fails).
bool OpenDescriptor(const char* path, int descriptor, uint32_t openFlags, FileHandle** outHandle);
bool Close(FileHandle* handle);

// offset -1: the current position. `count` is set to 0 first and to the
// bytes read on success.
bool Read(FileHandle* handle, void* buffer, int64_t offset, uint32_t* count, uint32_t requestFlags);
bool ReadExact(FileHandle* handle, void* buffer, int64_t offset, uint32_t count,
               uint32_t requestFlags);
bool ReadAtPosition(FileHandle* handle, void* buffer, uint32_t* count);
bool ReadExactAtPosition(FileHandle* handle, void* buffer, uint32_t count);
bool ReadOnStack(Layer** holder, FileHandle* handle, void* buffer, int64_t offset, uint32_t count);
bool ReadOnStackCounted(Layer** holder, FileHandle* handle, void* buffer, int64_t offset,
                        uint32_t* count);

// `count` is set to the bytes written only on success.
bool Write(FileHandle* handle, const void* buffer, int64_t offset, uint32_t* count,
           uint32_t requestFlags);
bool WriteAtPosition(FileHandle* handle, const void* buffer, uint32_t* count);
bool WriteBytes(FileHandle* handle, const void* buffer, uint32_t count);
bool WriteOnStack(Layer** holder, FileHandle* handle, const void* buffer, int64_t offset,
                  uint32_t count);
bool WriteOnStackCounted(Layer** holder, FileHandle* handle, const void* buffer, int64_t offset,
                         uint32_t* count);

// Reads the whole file into a new buffer of size + 1 bytes with a final 0,
// which the caller frees with std::free. False for an empty file, for a
// file too large to hold in memory, or on a short read.
bool ReadAll(FileHandle* handle, char** outBuffer, int64_t* outLength);

bool GetInfo(FileHandle* handle, FileInfo* out);
// The handle's own record; a static all-zero record when the stack refuses.
const FileInfo* GetOpenFileInfo(FileHandle* handle);
// The `info` of the handle's HandleExtension when it has one.
const FileInfo* GetOpenFileInfoExtended(FileHandle* handle);
bool GetPathInfo(const char* path, FileInfo* out);
bool GetPathInfoOnStack(Layer** holder, const char* path, FileInfo* out);

bool Flush(FileHandle* handle);
bool FlushOnStack(Layer** holder, FileHandle* handle);
bool SetEndOfFile(FileHandle* handle, int64_t size, int32_t origin);
bool SetPosition(FileHandle* handle, int64_t offset, int32_t origin);
bool GetPosition(FileHandle* handle, int64_t* outPosition);
bool SetCacheMode(FileHandle* handle, uint32_t flags);
bool SetModificationTime(FileHandle* handle, Time::Timestamp time);
// Attribute word with ATTRIBUTE_READ_ONLY removes every write permission;
// without it (callers pass ATTRIBUTE_FILE) write is added for owner and group.
bool SetPermissions(const char* path, uint32_t attributes);

bool Delete(const char* path);
// Across devices a move is a copy and a delete.
bool Move(const char* from, const char* to);
// The copy has the source's permission bits (set-id bits aside) from its
// creation on. A destination that is the source itself, by its path or by
// a hard or symbolic link, is refused with code 8 and left untouched.
bool Copy(const char* from, const char* to, bool overwrite);
// `clearUmask` is accepted for callers' sake; the inherited file-creation
// mask always applies.
bool CreateDirectory(const char* path, bool recursive, bool clearUmask);
bool CreateDirectoryRecursive(const char* path, bool recursive);
bool RemoveDirectory(const char* path);
bool EnumerateDirectory(const char* path, void* userData, EnumerateCallback callback,
                        bool noFollow);

bool GetCurrentDirectory(char* buffer, uint32_t capacity);
bool SetCurrentDirectory(const char* path);
bool GetFullPath(const char* path, char* buffer, uint32_t capacity, bool resolveLinks);
int GetRootLength(const char* path);
bool IsAbsolute(const char* path);
// True for an existing regular file that cannot be opened for writing.
bool IsReadOnly(const char* path);
uint64_t GetFreeSpace(const char* path);

bool VolumeSupportsSparse(const char* volumeRoot);
bool SetSparse(FileHandle* handle, bool on);
bool DeallocateRange(FileHandle* handle, int64_t offset, int64_t length);

}  // namespace File
}  // namespace Valdrex
