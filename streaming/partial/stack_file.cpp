/*
 * Turns simple file calls into OperationBlocks that File::Dispatch sends through the given stack;
 * opening and path types use the File functions for a stack instead. Each call fills its own block
 * and keeps nothing afterwards, so reads and writes carry their offset with them. Failures, short
 * transfers included, come back as false, null or -1.
 */
#include "streaming/partial/stack_file.h"

#include "core/file/file_api.h"
#include "core/file/posix_layer.h"
#include "core/time/time.h"

#include <algorithm>

namespace Valdrex {
namespace Storage {

namespace {
// A block's count has 32 bits while callers pass 64, so long transfers are split: 2.5 GiB goes as
// 1, 1 and 0.5 GiB.
constexpr uint64_t kStep = 1u << 30;
}

File::FileHandle* StackOpen(File::Layer** stack, const char* path, uint32_t flags, uint32_t mode, bool exclusiveLock) {
    File::FileHandle* handle = nullptr;
    if (!path || !stack || !File::OpenNoFollow(stack, path, flags, mode, exclusiveLock, &handle)) return nullptr;
    return handle;
}

// A null handle counts as closed, so cleanup paths need no test of their own.
bool StackClose(File::Layer** stack, File::FileHandle* handle) {
    if (!handle) return true;
    File::OperationBlock b;
    b.op = File::FILEOP_CLOSE;
    b.handle = handle;
    return File::Dispatch(stack, &b);
}

// A count of 0 succeeds without a dispatch. After a failure the buffer may already hold the bytes
// of earlier steps.
bool StackRead(File::Layer** stack, File::FileHandle* handle, void* buffer, uint64_t offset, uint64_t count) {
    auto* bytes = static_cast<char*>(buffer);
    while (count > 0) {
        File::OperationBlock b;
        b.op = File::FILEOP_READ;
        b.handle = handle;
        b.buffer = bytes;
        b.count = static_cast<uint32_t>(std::min(count, kStep));
        b.value = static_cast<int64_t>(offset);
        // Kept apart because the dispatch reports the bytes moved in `b.count`; fewer than asked,
        // as at the end of the file, is a failure.
        const uint32_t want = b.count;
        if (!File::Dispatch(stack, &b) || b.count != want) return false;
        bytes += want;
        offset += want;
        count -= want;
    }
    return true;
}

// Works in steps like StackRead; when a later step fails, the earlier ones stay written.
bool StackWrite(File::Layer** stack, File::FileHandle* handle, const void* buffer, uint64_t offset, uint64_t count) {
    const auto* bytes = static_cast<const char*>(buffer);
    while (count > 0) {
        File::OperationBlock b;
        b.op = File::FILEOP_WRITE;
        b.handle = handle;
        // The block has one buffer field for reads and writes, hence the cast.
        b.buffer = const_cast<char*>(bytes);
        b.count = static_cast<uint32_t>(std::min(count, kStep));
        b.value = static_cast<int64_t>(offset);
        const uint32_t want = b.count;
        if (!File::Dispatch(stack, &b) || b.count != want) return false;
        bytes += want;
        offset += want;
        count -= want;
    }
    return true;
}

// Since failure gives -1, a caller must compare the result as signed; cast to unsigned it would
// look like a huge file.
int64_t StackLength(File::Layer** stack, File::FileHandle* handle) {
    File::OperationBlock b;
    b.op = File::FILEOP_GET_INFO;
    b.handle = handle;
    b.infoMask = 0xFFFFFFFFu;
    if (!handle || !File::Dispatch(stack, &b) || !b.info) return -1;
    return b.info->size;
}

bool StackSetLength(File::Layer** stack, File::FileHandle* handle, uint64_t length) {
    File::OperationBlock b;
    b.op = File::FILEOP_SET_END_OF_FILE;
    b.handle = handle;
    b.value = static_cast<int64_t>(length);
    b.mode = 0;
    // The handle is tested first, so a null one returns false without a dispatch.
    return handle && File::Dispatch(stack, &b);
}

bool StackFlush(File::Layer** stack, File::FileHandle* handle) {
    File::OperationBlock b;
    b.op = File::FILEOP_FLUSH;
    b.handle = handle;
    return handle && File::Dispatch(stack, &b);
}

bool StackTouch(File::Layer** stack, File::FileHandle* handle) {
    File::OperationBlock b;
    b.op = File::FILEOP_SET_ATTRIBUTES;
    b.handle = handle;
    // `info` points into the block itself, so the block must live until the dispatch returns. The
    // mask names the modification time alone, which is why no other attribute is filled in.
    b.info = &b.infoBuffer;
    b.infoBuffer.modificationTime = Time::Now();
    b.attributeMask = File::SET_MODIFICATION_TIME;
    return handle && File::Dispatch(stack, &b);
}

bool StackDelete(File::Layer** stack, const char* path) {
    File::OperationBlock b;
    b.op = File::FILEOP_DELETE;
    b.path = path;
    return path && File::Dispatch(stack, &b);
}

int32_t StackPathType(File::Layer** stack, const char* path) { return File::GetPathTypeOnStack(stack, path); }

// The constructor's reference is given back exactly once, which is why copying is deleted; the
// pointer from get() is good only while this object lives.
LowerStack::LowerStack() { File::AcquireLowerStack(&m_layer); }
LowerStack::~LowerStack() { File::ReleaseLayer(m_layer); }

}  // namespace Storage
}  // namespace Valdrex
