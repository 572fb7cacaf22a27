// File calls of the partial files, on one given file stack (the stack
// beneath the streaming layer): the partial files never see the streaming
// layer's own view of the files they keep.
//
// Files are created with the mode given, less the inherited file-creation
// mask, and a symbolic link in the last component is refused.
#pragma once

#include "core/file/file_stack.h"
#include "core/file/file_types.h"

#include <cstdint>

namespace Valdrex {
namespace Storage {

constexpr uint32_t kDataFileMode = 0644;
constexpr uint32_t kPrivateFileMode = 0600;

// Opens `path`; null on failure (the thread's last error says why).
// `exclusiveLock` takes a non-blocking flock on the descriptor.
File::FileHandle* StackOpen(File::Layer** stack, const char* path, uint32_t flags, uint32_t mode,
                            bool exclusiveLock = false);
bool StackClose(File::Layer** stack, File::FileHandle* handle);
// Exactly `count` bytes at `offset`, in steps of at most 1 GiB.
bool StackRead(File::Layer** stack, File::FileHandle* handle, void* buffer, uint64_t offset, uint64_t count);
bool StackWrite(File::Layer** stack, File::FileHandle* handle, const void* buffer, uint64_t offset, uint64_t count);
// The file's current length; -1 on failure.
int64_t StackLength(File::Layer** stack, File::FileHandle* handle);
bool StackSetLength(File::Layer** stack, File::FileHandle* handle, uint64_t length);
bool StackFlush(File::Layer** stack, File::FileHandle* handle);
bool StackTouch(File::Layer** stack, File::FileHandle* handle);
bool StackDelete(File::Layer** stack, const char* path);
int32_t StackPathType(File::Layer** stack, const char* path);

// A counted reference to the stack beneath the streaming layer (the whole
// stack when the layer is not pushed), released by the destructor.
class LowerStack {
public:
    LowerStack();
    ~LowerStack();
    LowerStack(const LowerStack&) = delete;
    LowerStack& operator=(const LowerStack&) = delete;
    File::Layer** get() { return &m_layer; }

private:
    File::Layer* m_layer = nullptr;
};

}  // namespace Storage
}  // namespace Valdrex
