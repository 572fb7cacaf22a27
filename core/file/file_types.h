// Records that travel through the file-layer stack: the operation codes,
// the parameter block every file request is expressed in, the information
// and open-file records, and the directory-walk callback. Every layer (the
// POSIX layer, the streaming layer, test layers) and the File API share them.
#pragma once

#include <cstdint>

#include "core/time/time.h"

namespace Valdrex {
namespace File {

// Operation codes: the byte offset of the operation's slot in a table of
// 32 handlers (slot number x 4).
enum : uint32_t {
    FILEOP_VOLUME_SUPPORTS_SPARSE = 0,
    FILEOP_SET_CURRENT_DIRECTORY = 4,
    FILEOP_CLOSE = 8,
    FILEOP_RESERVED = 12,
    FILEOP_GET_CURRENT_DIRECTORY = 16,
    FILEOP_ENUMERATE_DIRECTORY = 20,
    FILEOP_GET_PATH_TYPE = 24,
    FILEOP_FLUSH = 28,
    FILEOP_GET_INFO = 32,
    FILEOP_GET_FREE_SPACE = 36,
    FILEOP_GET_POSITION = 40,
    FILEOP_GET_ROOT_LENGTH = 44,
    FILEOP_IS_ABSOLUTE = 48,
    FILEOP_IS_READ_ONLY = 52,
    FILEOP_GET_FULL_PATH = 56,
    FILEOP_CREATE_DIRECTORY = 60,
    FILEOP_MOVE = 64,
    FILEOP_COPY = 68,
    FILEOP_OPEN = 72,
    FILEOP_READ_SEQUENTIAL = 76,
    FILEOP_READ = 80,
    FILEOP_REMOVE_DIRECTORY = 84,
    FILEOP_SET_CACHE_MODE = 88,
    FILEOP_SET_END_OF_FILE = 92,
    FILEOP_SET_ATTRIBUTES = 96,
    FILEOP_SET_POSITION = 100,
    FILEOP_SET_SPARSE = 104,
    FILEOP_DEALLOCATE_RANGE = 108,
    FILEOP_DELETE = 112,
    FILEOP_WRITE_SEQUENTIAL = 116,
    FILEOP_WRITE = 120,
    FILEOP_SHUTDOWN = 124,
};

constexpr int kOperationSlots = 32;

// Open flags of FILEOP_OPEN, also kept in FileHandle::openFlags.
enum : uint32_t {
    OPEN_READ = 0x1,
    OPEN_WRITE = 0x2,
    OPEN_SHARE_READ = 0x4,
    OPEN_SHARE_WRITE = 0x8,  // cached information refreshed on every request
    OPEN_NO_CACHE = 0x40,
    OPEN_DELETE_AFTER_OPEN = 0x80,
    OPEN_TRUNCATE = 0x100,
    OPEN_APPEND = 0x200,
    OPEN_CREATE_ALWAYS = 0x400,
    OPEN_CREATE_NEW = 0x800,
    OPEN_EXISTING = 0x1000,
    OPEN_PREALLOCATE_FAST = 0x2000,
    OPEN_PREALLOCATE_SLOW = 0x4000,
};

// Path types.
enum : int32_t { PATH_NONE = 0, PATH_FILE = 1, PATH_DIRECTORY = 2 };

// FileInfo::attributes.
enum : uint32_t {
    ATTRIBUTE_READ_ONLY = 0x1,  // FILEOP_SET_ATTRIBUTES only
    ATTRIBUTE_FILE = 0x20,
    ATTRIBUTE_DIRECTORY = 0x40,
};

// OperationBlock::attributeMask of FILEOP_SET_ATTRIBUTES.
enum : uint32_t {
    SET_READ_ONLY = 0x4,
    SET_MODIFICATION_TIME = 0x10,
};

// Information about a file or directory; also the cache inside every handle.
struct FileInfo {
    const char* name = nullptr;  // null when filled by path; the handle's path otherwise
    int64_t size = 0;
    int64_t size2 = 0;  // kept equal to size by the POSIX layer
    uint32_t attributes = 0;
    Time::Timestamp time1 = 0;
    Time::Timestamp modificationTime = 0;
    uint64_t reserved = 0;
    int32_t type = PATH_NONE;
    uint8_t isRegular = 0;  // filled by the request by path only
};

// An open file. A layer that opens files itself allocates records of this
// form; the POSIX layer's records hold the path text in the same block.
struct FileHandle {
    int32_t descriptor = -1;
    uint32_t openFlags = 0;
    uint8_t infoValid = 0;
    FileInfo info;
    // Private data of the layer that made the handle. While set with a
    // non-zero first word, refreshing the information keeps both sizes.
    void* extension = nullptr;
    char* path = nullptr;
};

// The common start of a layer's private handle record (FileHandle::extension):
// `active` non-zero keeps the handle's sizes as that layer set them, and
// `info` is the layer's own view of the file (GetOpenFileInfoExtended).
struct HandleExtension {
    uintptr_t active = 0;
    FileInfo info;
    // Set by a layer that leaves the stack while callers still hold its
    // handles: such a handle's close then reaches the bottom layer, which
    // hands it to this function (the maker's count and free) instead of
    // leaving it to a maker that is gone.
    void (*orphanClose)(FileHandle* handle) = nullptr;
};

struct EnumerateEntry {
    const char* directory;  // the walked directory, separators normalised
    const char* name;
    void* userData;
    uint8_t isDirectory;
};

// Answers false to stop the walk.
using EnumerateCallback = bool (*)(const EnumerateEntry* entry);

// One file request. A caller fills the fields its operation reads and
// leaves the others as they are.
struct OperationBlock {
    uint32_t op = 0;
    const char* path = nullptr;
    const char* path2 = nullptr;
    FileHandle* handle = nullptr;
    FileInfo* info = nullptr;
    FileInfo infoBuffer;
    uint32_t attributeMask = 0;
    uint32_t infoMask = 0;
    uint32_t flags = 0;
    void* buffer = nullptr;
    uint32_t count = 0;
    int64_t value = 0;
    int64_t length = 0;
    int32_t mode = 0;
    char* outBuffer = nullptr;
    uint32_t outCapacity = 0;
    uint8_t recursive = 0;
    uint8_t resolveLinks = 0;
    void* userData = nullptr;
    EnumerateCallback callback = nullptr;
    uint8_t enumFlag = 0;
    uint8_t overwrite = 0;
    uint8_t clearUmask = 0;
    uint8_t sparseOn = 0;
    uint8_t sparseAnswer = 0;
    uint32_t requestFlags = 0;
    // FILEOP_OPEN: the permission bits of a file the open creates, less the
    // inherited file-creation mask.
    uint32_t createMode = 0777;
    // FILEOP_OPEN: a symbolic link in the last component is refused.
    uint8_t noFollow = 0;
    // FILEOP_OPEN: the descriptor takes an exclusive, non-blocking flock
    // whatever the lock switch says; the open fails with code 4 when another
    // descriptor holds it. The lock ends with the descriptor (or the process).
    uint8_t exclusiveLock = 0;
    // FILEOP_OPEN: a descriptor the caller opened (and made) already: the
    // bottom layer takes it for the handle instead of opening the path,
    // which only names it (the descriptor is the handle's from then on,
    // also when the open fails).
    int32_t adoptDescriptor = -1;
};

}  // namespace File
}  // namespace Valdrex
