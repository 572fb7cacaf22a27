/*
 * Puts a set of plain functions over a stack of file layers: a call fills an OperationBlock with
 * an operation code and its arguments, and Dispatch hands the block to the stack. Answers come
 * back in the same block and are copied out to the caller's pointers. Calls without a holder run
 * on the process-wide stack, which is referenced for the length of the call; the OnStack forms run
 * on the stack the caller names. The Via helpers serve both, taking a null holder to mean the
 * process-wide stack. What an unset field means is left to the block's defaults, so a function
 * sets just the fields its operation needs.
 */
#include "core/file/file_api.h"

#include <cstdlib>
#include <cstring>
#include <limits>


namespace Valdrex {
namespace File {
namespace {

// A counted reference to the process-wide top for the length of one call.
struct TopRef {
    Layer* layer = nullptr;
    TopRef() { AcquireStack(&layer); }
    ~TopRef() { ReleaseLayer(layer); }
    // A copy would release the same reference a second time in its destructor, so copying is ruled
    // out.
    TopRef(const TopRef&) = delete;
    TopRef& operator=(const TopRef&) = delete;
};

bool Run(OperationBlock* block) {
    // The reference outlives the dispatch: the return value is computed first, then the destructor
    // releases the layer. Callbacks run by the operation are therefore still covered by it.
    TopRef top;
    return Dispatch(&top.layer, block);
}

// Takes no reference of its own; the caller must keep the stack behind `holder` alive during the
// call.
bool RunOn(Layer** holder, OperationBlock* block) { return Dispatch(holder, block); }

// A failed operation and a null path both give PATH_NONE, so callers cannot tell an error from a
// missing entry here.
int32_t PathTypeVia(Layer** holder, const char* path) {
    if (!path) return PATH_NONE;
    OperationBlock b;
    b.op = FILEOP_GET_PATH_TYPE;
    b.path = path;
    // The block supplies its own storage for the answer. It dies with this call, so the type is
    // returned by value.
    b.info = &b.infoBuffer;
    if (!(holder ? RunOn(holder, &b) : Run(&b))) return PATH_NONE;
    return b.info ? b.info->type : PATH_NONE;
}

// `b` an open's block: its handle into `out` on success.
bool OpenWith(Layer** holder, OperationBlock* b, FileHandle** out) {
    b->op = FILEOP_OPEN;
    // Cleared so that a handle found in the block afterwards comes from this open and not from the
    // caller's setup. `*out` is written on success alone and keeps its old value after a failure.
    b->handle = nullptr;
    if (!(holder ? RunOn(holder, b) : Run(b))) return false;
    if (out) *out = b->handle;
    return true;
}

bool OpenVia(Layer** holder, const char* path, uint32_t flags, FileHandle** out) {
    OperationBlock b;
    b.path = path;
    b.flags = flags;
    return OpenWith(holder, &b, out);
}

bool ReadVia(Layer** holder, uint32_t op, FileHandle* h, void* buffer, int64_t offset,
             uint32_t* count, uint32_t requestFlags) {
    // The count is both request and answer: the wanted size is saved, then the caller's variable
    // is zeroed, so a failed read reports 0 bytes. For example, a request for 4096 that gets 100
    // leaves 100, and one that fails leaves 0. A null count requests 0 bytes.
    const uint32_t want = count ? *count : 0;
    if (count) *count = 0;
    OperationBlock b;
    b.op = op;
    b.handle = h;
    b.buffer = buffer;
    b.count = want;
    b.value = offset;
    b.requestFlags = requestFlags;
    if (!(holder ? RunOn(holder, &b) : Run(&b))) return false;
    if (count) *count = b.count;
    return true;
}

bool WriteVia(Layer** holder, uint32_t op, FileHandle* h, const void* buffer, int64_t offset,
              uint32_t* count, uint32_t requestFlags) {
    OperationBlock b;
    b.op = op;
    b.handle = h;
    // The block has one buffer field for both directions, hence the cast.
    b.buffer = const_cast<void*>(buffer);
    // Unlike ReadVia, the caller's count is not zeroed first: after a failed write it still holds
    // the requested size and says nothing about what was written.
    b.count = count ? *count : 0;
    b.value = offset;
    b.requestFlags = requestFlags;
    if (!(holder ? RunOn(holder, &b) : Run(&b))) return false;
    if (count) *count = b.count;
    return true;
}

bool InfoByPath(Layer** holder, const char* path, FileInfo* out) {
    if (!path) return false;
    OperationBlock b;
    b.op = FILEOP_GET_INFO;
    b.path = path;
    b.info = &b.infoBuffer;
    b.attributeMask = 0;
    // All mask bits are set to ask for the full information, since the whole FileInfo is copied
    // out below.
    b.infoMask = 0xFFFFFFFFu;
    if (!(holder ? RunOn(holder, &b) : Run(&b))) return false;
    // The copy is needed because the information may lie in this block's own buffer, which ends
    // with the call. A null `out` is allowed and leaves just the success answer.
    if (out && b.info) *out = *b.info;
    return true;
}

// Returns the pointer the operation left in the block, not a copy. The block's own buffer is
// deliberately not offered as storage here, as InfoByPath does, because it would be gone on
// return. GetInfo is the variant that gives the caller a copy.
const FileInfo* InfoOfHandle(FileHandle* h) {
    OperationBlock b;
    b.op = FILEOP_GET_INFO;
    b.handle = h;
    b.attributeMask = 0;
    b.infoMask = 0xFFFFFFFFu;
    if (!h || !Run(&b) || !b.info) return nullptr;
    return b.info;
}


}  // namespace

int32_t GetPathType(const char* path) { return PathTypeVia(nullptr, path); }
int32_t GetPathTypeOnStack(Layer** holder, const char* path) {
    // A null holder is turned away here, since PathTypeVia would take it as a request for the
    // process-wide stack. The other OnStack calls that test their holder do so for the same
    // reason.
    return holder ? PathTypeVia(holder, path) : PATH_NONE;
}
bool IsRegularFile(const char* path) { return GetPathType(path) == PATH_FILE; }
bool IsDirectory(const char* path) { return GetPathType(path) == PATH_DIRECTORY; }

bool Open(const char* path, uint32_t openFlags, FileHandle** outHandle) {
    return OpenVia(nullptr, path, openFlags, outHandle);
}
bool OpenOnStack(Layer** holder, const char* path, uint32_t openFlags, FileHandle** outHandle) {
    return holder && OpenVia(holder, path, openFlags, outHandle);
}
bool OpenNoFollow(Layer** holder, const char* path, uint32_t openFlags, uint32_t createMode, bool exclusiveLock,
                  FileHandle** outHandle) {
    OperationBlock b;
    b.path = path;
    b.flags = openFlags;
    b.createMode = createMode;
    b.noFollow = 1;
    b.exclusiveLock = exclusiveLock ? 1 : 0;
    // The holder goes through untested, so null is valid here and opens on the process-wide stack.
    return OpenWith(holder, &b, outHandle);
}

bool OpenDescriptor(const char* path, int descriptor, uint32_t openFlags, FileHandle** outHandle) {
    OperationBlock b;
    b.path = path;
    b.flags = openFlags;
    b.adoptDescriptor = descriptor;
    return OpenWith(nullptr, &b, outHandle);
}

bool Close(FileHandle* handle) {
    OperationBlock b;
    b.op = FILEOP_CLOSE;
    b.handle = handle;
    return Run(&b);
}

bool Read(FileHandle* handle, void* buffer, int64_t offset, uint32_t* count, uint32_t requestFlags) {
    return ReadVia(nullptr, FILEOP_READ, handle, buffer, offset, count, requestFlags);
}

// A short read counts as failure. The number of bytes that did arrive is not passed on, so after
// false the buffer's content must not be used.
bool ReadExact(FileHandle* handle, void* buffer, int64_t offset, uint32_t count,
               uint32_t requestFlags) {
    uint32_t n = count;
    return Read(handle, buffer, offset, &n, requestFlags) && n == count;
}

bool ReadAtPosition(FileHandle* handle, void* buffer, uint32_t* count) {
    // The sequential operation works from the handle's own position, so there is no offset to give
    // and -1 fills the field.
    return ReadVia(nullptr, FILEOP_READ_SEQUENTIAL, handle, buffer, -1, count, 0);
}

bool ReadExactAtPosition(FileHandle* handle, void* buffer, uint32_t count) {
    uint32_t n = count;
    return ReadAtPosition(handle, buffer, &n) && n == count;
}

// The count reached is dropped: true does not promise `count` bytes. A caller that must notice a
// short read uses ReadOnStackCounted.
bool ReadOnStack(Layer** holder, FileHandle* handle, void* buffer, int64_t offset, uint32_t count) {
    uint32_t n = count;
    return holder && ReadVia(holder, FILEOP_READ, handle, buffer, offset, &n, 0);
}

bool ReadOnStackCounted(Layer** holder, FileHandle* handle, void* buffer, int64_t offset,
                        uint32_t* count) {
    if (!holder) return false;
    // Works on a local copy because ReadVia zeroes the count it is given; this way `*count`
    // changes on success alone and keeps the request after a failure.
    uint32_t n = count ? *count : 0;
    if (!ReadVia(holder, FILEOP_READ, handle, buffer, offset, &n, 0)) return false;
    if (count) *count = n;
    return true;
}

bool Write(FileHandle* handle, const void* buffer, int64_t offset, uint32_t* count,
           uint32_t requestFlags) {
    return WriteVia(nullptr, FILEOP_WRITE, handle, buffer, offset, count, requestFlags);
}

bool WriteAtPosition(FileHandle* handle, const void* buffer, uint32_t* count) {
    return WriteVia(nullptr, FILEOP_WRITE_SEQUENTIAL, handle, buffer, -1, count, 0);
}

// Success is the operation's own answer; the count it reports is not compared with the request.
// WriteAtPosition hands that count to the caller.
bool WriteBytes(FileHandle* handle, const void* buffer, uint32_t count) {
    uint32_t n = count;
    return WriteAtPosition(handle, buffer, &n);
}

bool WriteOnStack(Layer** holder, FileHandle* handle, const void* buffer, int64_t offset,
                  uint32_t count) {
    uint32_t n = count;
    return holder && WriteVia(holder, FILEOP_WRITE, handle, buffer, offset, &n, 0);
}

bool WriteOnStackCounted(Layer** holder, FileHandle* handle, const void* buffer, int64_t offset,
                         uint32_t* count) {
    return holder && WriteVia(holder, FILEOP_WRITE, handle, buffer, offset, count, 0);
}

// Reads the whole file into a malloc'd buffer that the caller must release with free. A zero byte
// follows the data, so text can be used as a C string, while `outLength` leaves that byte out. An
// empty file answers false, like an error, and the outputs are set on success alone.
bool ReadAll(FileHandle* handle, char** outBuffer, int64_t* outLength) {
    if (!outBuffer) return false;
    FileInfo info;
    if (!GetInfo(handle, &info)) return false;
    // The size is taken once. If the file shrinks meanwhile, ReadExact comes up short and the call
    // fails; bytes appended later are not read.
    const int64_t size = info.size;
    if (size <= 0) return false;
    // Sizes in 64 bits: a file that does not fit in memory fails cleanly.
    if (static_cast<uint64_t>(size) >= std::numeric_limits<size_t>::max()) {
        SetErrorCode(9);
        return false;
    }
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (!buffer) {
        SetErrorCode(9);
        return false;
    }
    int64_t done = 0;
    while (done < size) {
        // A read's count has 32 bits, so larger files go in pieces of at most 1 GiB. A file of 2.5
        // GiB takes three reads: 1 GiB, 1 GiB and 0.5 GiB.
        const uint32_t chunk =
            static_cast<uint32_t>(std::min<int64_t>(size - done, int64_t{1} << 30));
        if (!ReadExact(handle, buffer + done, done, chunk, 0)) {
            std::free(buffer);
            return false;
        }
        done += chunk;
    }
    buffer[size] = '\0';
    *outBuffer = buffer;
    if (outLength) *outLength = size;
    return true;
}

bool GetInfo(FileHandle* handle, FileInfo* out) {
    const FileInfo* info = InfoOfHandle(handle);
    if (!info) return false;
    if (out) *out = *info;
    return true;
}

// Never null: on failure it points to a shared default FileInfo, so callers may read fields
// without a test but cannot see that the query failed.
const FileInfo* GetOpenFileInfo(FileHandle* handle) {
    static const FileInfo empty;
    const FileInfo* info = InfoOfHandle(handle);
    return info ? info : &empty;
}

const FileInfo* GetOpenFileInfoExtended(FileHandle* handle) {
    static const FileInfo empty;
    const FileInfo* info = InfoOfHandle(handle);
    if (!info) return &empty;
    // Prefers the information kept in the handle's extension. The cast relies on `extension`
    // pointing to a HandleExtension whenever it is set.
    if (handle->extension) return &static_cast<HandleExtension*>(handle->extension)->info;
    return info;
}

bool GetPathInfo(const char* path, FileInfo* out) { return InfoByPath(nullptr, path, out); }
bool GetPathInfoOnStack(Layer** holder, const char* path, FileInfo* out) {
    return holder && InfoByPath(holder, path, out);
}

bool Flush(FileHandle* handle) {
    OperationBlock b;
    b.op = FILEOP_FLUSH;
    b.handle = handle;
    return Run(&b);
}

bool FlushOnStack(Layer** holder, FileHandle* handle) {
    OperationBlock b;
    b.op = FILEOP_FLUSH;
    b.handle = handle;
    return RunOn(holder, &b);
}

bool SetEndOfFile(FileHandle* handle, int64_t size, int32_t origin) {
    OperationBlock b;
    b.op = FILEOP_SET_END_OF_FILE;
    b.handle = handle;
    // `value` is the block's general 64-bit field: here it carries a size, elsewhere an offset, a
    // position or a result. `mode` says what the number is counted from.
    b.value = size;
    b.mode = origin;
    return Run(&b);
}

bool SetPosition(FileHandle* handle, int64_t offset, int32_t origin) {
    OperationBlock b;
    b.op = FILEOP_SET_POSITION;
    b.handle = handle;
    b.value = offset;
    b.mode = origin;
    return Run(&b);
}

bool GetPosition(FileHandle* handle, int64_t* outPosition) {
    OperationBlock b;
    b.op = FILEOP_GET_POSITION;
    b.handle = handle;
    b.mode = 1;
    if (!Run(&b)) return false;
    // The operation returns the position in `value`, the field SetPosition uses for its input.
    if (outPosition) *outPosition = b.value;
    return true;
}

bool SetCacheMode(FileHandle* handle, uint32_t flags) {
    OperationBlock b;
    b.op = FILEOP_SET_CACHE_MODE;
    b.handle = handle;
    b.flags = flags;
    return Run(&b);
}

bool SetModificationTime(FileHandle* handle, Time::Timestamp time) {
    OperationBlock b;
    b.op = FILEOP_SET_ATTRIBUTES;
    b.handle = handle;
    b.info = &b.infoBuffer;
    b.infoBuffer.modificationTime = time;
    // The mask names the one field to apply; the rest of the info buffer holds defaults that must
    // not reach the file.
    b.attributeMask = SET_MODIFICATION_TIME;
    return Run(&b);
}

bool SetPermissions(const char* path, uint32_t attributes) {
    OperationBlock b;
    b.op = FILEOP_SET_ATTRIBUTES;
    b.path = path;
    b.info = &b.infoBuffer;
    b.infoBuffer.attributes = attributes;
    // The caller's whole attribute word goes along, but this is the one mask bit set, so times are
    // not touched.
    b.attributeMask = SET_READ_ONLY;
    return Run(&b);
}

bool Delete(const char* path) {
    OperationBlock b;
    b.op = FILEOP_DELETE;
    b.path = path;
    return Run(&b);
}

bool Move(const char* from, const char* to) {
    OperationBlock b;
    b.op = FILEOP_MOVE;
    b.path = from;
    b.path2 = to;
    return Run(&b);
}

bool Copy(const char* from, const char* to, bool overwrite) {
    OperationBlock b;
    b.op = FILEOP_COPY;
    b.path = from;
    b.path2 = to;
    b.overwrite = overwrite ? 1 : 0;
    return Run(&b);
}

bool CreateDirectory(const char* path, bool recursive, bool clearUmask) {
    OperationBlock b;
    b.op = FILEOP_CREATE_DIRECTORY;
    b.path = path;
    b.recursive = recursive ? 1 : 0;
    b.clearUmask = clearUmask ? 1 : 0;
    return Run(&b);
}

// The name does not decide it: with `recursive` false this asks for a single level. The process's
// file-creation mask stays in force.
bool CreateDirectoryRecursive(const char* path, bool recursive) {
    return CreateDirectory(path, recursive, false);
}

bool RemoveDirectory(const char* path) {
    OperationBlock b;
    b.op = FILEOP_REMOVE_DIRECTORY;
    b.path = path;
    b.recursive = 0;
    return Run(&b);
}

// False means either a failed walk or a callback that stopped it, so callers that stop early must
// record that in `userData`, as IsDirectoryEmpty does.
bool EnumerateDirectory(const char* path, void* userData, EnumerateCallback callback,
                        bool noFollow) {
    OperationBlock b;
    b.op = FILEOP_ENUMERATE_DIRECTORY;
    b.path = path;
    b.userData = userData;
    b.callback = callback;
    // In this operation `flags` carries the no-follow choice, not open flags.
    b.flags = noFollow ? 1 : 0;
    b.enumFlag = 0;
    return Run(&b);
}

bool GetCurrentDirectory(char* buffer, uint32_t capacity) {
    OperationBlock b;
    b.op = FILEOP_GET_CURRENT_DIRECTORY;
    b.outBuffer = buffer;
    b.outCapacity = capacity;
    return Run(&b);
}

bool SetCurrentDirectory(const char* path) {
    OperationBlock b;
    b.op = FILEOP_SET_CURRENT_DIRECTORY;
    b.path = path;
    return Run(&b);
}

bool GetFullPath(const char* path, char* buffer, uint32_t capacity, bool resolveLinks) {
    OperationBlock b;
    b.op = FILEOP_GET_FULL_PATH;
    b.path = path;
    b.outBuffer = buffer;
    b.outCapacity = capacity;
    b.resolveLinks = resolveLinks ? 1 : 0;
    return Run(&b);
}

int GetRootLength(const char* path) {
    OperationBlock b;
    b.op = FILEOP_GET_ROOT_LENGTH;
    b.path = path;
    // 0 also stands for a failed query.
    if (!Run(&b)) return 0;
    return static_cast<int>(b.value);
}

// The operation's success is itself the answer, so false covers both "no" and a query that failed.
// IsReadOnly works the same way.
bool IsAbsolute(const char* path) {
    OperationBlock b;
    b.op = FILEOP_IS_ABSOLUTE;
    b.path = path;
    return Run(&b);
}

bool IsReadOnly(const char* path) {
    OperationBlock b;
    b.op = FILEOP_IS_READ_ONLY;
    b.path = path;
    return Run(&b);
}

uint64_t GetFreeSpace(const char* path) {
    OperationBlock b;
    b.op = FILEOP_GET_FREE_SPACE;
    b.path = path;
    // A failed query looks like a full volume: both give 0.
    if (!Run(&b)) return 0;
    return static_cast<uint64_t>(b.value);
}

bool VolumeSupportsSparse(const char* volumeRoot) {
    OperationBlock b;
    b.op = FILEOP_VOLUME_SUPPORTS_SPARSE;
    b.path = volumeRoot;
    // Preset to no, so support is reported only when the operation succeeds and also sets the
    // answer.
    b.sparseAnswer = 0;
    return Run(&b) && b.sparseAnswer != 0;
}

bool SetSparse(FileHandle* handle, bool on) {
    OperationBlock b;
    b.op = FILEOP_SET_SPARSE;
    b.handle = handle;
    b.sparseOn = on ? 1 : 0;
    return Run(&b);
}

bool DeallocateRange(FileHandle* handle, int64_t offset, int64_t length) {
    OperationBlock b;
    b.op = FILEOP_DEALLOCATE_RANGE;
    b.handle = handle;
    // The range is a start and a length, not a start and an end: offset 4096 with length 8192
    // names bytes 4096 to 12287.
    b.value = offset;
    b.length = length;
    return Run(&b);
}

}  // namespace File
}  // namespace Valdrex
