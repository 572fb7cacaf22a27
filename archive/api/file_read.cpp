/*
 * Reads open files through their I/O stack and loads whole files into memory. The read at an
 * offset and the sequential read share one primitive that leaves the position alone; the
 * sequential read then moves it by the bytes delivered, after trying repair or the fallback marker
 * on a failure. The loaders ask for the size and loop over sequential reads, so they get the same
 * retries, and those that open a file by name close it whether or not the load worked. The repair
 * and sleep hooks are process-wide, the fallback marker is per thread.
 */
#include "archive/api/file_read.h"

#include "archive/api/file_open.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/io_layer.h"
#include "archive/repair/repair_preparation.h"
#include "core/thread/thread.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Valdrex {
namespace Vellio {

namespace {

// The repair of repair_preparation.h unless a test installs another.
std::atomic<RepairPreparationHook> g_repair{PrepareFileRepair};
std::atomic<RetrySleep> g_sleep{nullptr};
thread_local uint8_t t_fallbackMarker = 0;

// Indexed by the retry that has just failed. The last entry is slept too, so five failed retries
// cost 2800 ms of sleep.
constexpr uint32_t kRetrySleeps[5] = {100, 200, 500, 1000, 1000};
// Whole-file loads read in pieces of this size.
constexpr uint32_t kLoadPiece = 1u << 30;

void Sleep(uint32_t ms) {
    RetrySleep s = g_sleep.load();
    if (s != nullptr) {
        s(ms);
    } else {
        Thread::Sleep(ms);
    }
}

bool RepairPrepared(HVFILE file) {
    RepairPreparationHook hook = g_repair.load();
    return hook != nullptr && !IsRepairDisabled() && hook(file);
}

// The length field goes in as the bytes wanted and comes back as the bytes read, so a read can
// succeed with fewer than asked. A failure gives 0 whatever the stack left in the field.
bool ReadOnce(HVFILE file, void* buffer, int64_t offset, uint32_t length, uint32_t* count) {
    ArchiveFile* f = file->file;
    const int64_t saved = f->position;
    IORequest request;
    request.code = IO_READ;
    request.buffer = buffer;
    request.offset = offset;
    request.length = length;
    const bool ok = InvokeIO(f, &request);
    // Undoes whatever the I/O stack did to the position, which leaves the advance to the caller
    // and lets a retry start at the same offset.
    f->position = saved;
    *count = ok ? request.length : 0;
    return ok;
}

void RecordReadFailure(const ArchiveFile* f) {
    if (f->archive != nullptr) {
        RecordArchiveError(0, "VFileReadFile - %s - %s", f->archive->name.c_str(), f->name.c_str());
    } else {
        RecordArchiveError(0, "VFileReadFile - %.1023s", f->name.c_str());
    }
}

}  // namespace

int64_t QueryFileSize(ArchiveFile* file) {
    if (file == nullptr) {
        return -1;
    }
    IORequest request;
    request.code = IO_GET_SIZE;
    return InvokeIO(file, &request) ? request.offset : -1;
}

void SetRepairPreparationHook(RepairPreparationHook hook) { g_repair.store(hook != nullptr ? hook : PrepareFileRepair); }
void SetRetrySleepForTesting(RetrySleep sleep) { g_sleep.store(sleep); }

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex;
using namespace Valdrex::Vellio;

// Makes one attempt, with no repair or fallback. A short read still answers true, so a caller that
// needs all the bytes must compare the count.
bool ReadFileAt(HVFILE file, void* buffer, int64_t offset, uint32_t length, uint32_t* outCount) {
    uint32_t count = 0;
    const bool ok = file != nullptr && file->file != nullptr && ReadOnce(file, buffer, offset, length, &count);
    if (outCount != nullptr) {
        *outCount = count;
    }
    return ok;
}

int64_t VFileGetFileSize(HVFILE file) { return file != nullptr ? QueryFileSize(file->file) : -1; }

// With size 100, position 90 and length 20, a stack that delivers 10 bytes moves the position to
// 100 and the last error becomes 38. The answer is true with a count of 10, but without `outCount`
// it is false and the failure is recorded.
bool VFileReadFile(HVFILE file, void* buffer, uint32_t length, uint32_t* outCount) {
    if (outCount != nullptr) {
        *outCount = 0;
    }
    if (file == nullptr || file->file == nullptr) {
        return false;
    }
    ArchiveFile* f = file->file;
    const int64_t size = VFileGetFileSize(file);
    // An unknown size (-1) skips this test and leaves the answer to the stack.
    if (size >= 0 && f->position >= size) {
        VFileSetLastError(VFILE_ERROR_END_OF_FILE);
        return outCount != nullptr;
    }
    uint32_t count = 0;
    bool ok = ReadOnce(file, buffer, f->position, length, &count);
    if (!ok) {
        if (RepairPrepared(file)) {
            for (int retry = 0; retry < 5 && !ok; ++retry) {
                // The first retry uses the preparation made above; each later one needs a new
                // preparation, and the loop ends when that is refused.
                if (retry > 0 && !RepairPrepared(file)) {
                    break;
                }
                ok = ReadOnce(file, buffer, f->position, length, &count);
                if (!ok) {
                    Sleep(kRetrySleeps[retry]);
                }
            }
        } else if (!IsFallbackReadDisabled()) {
            // The marker is up for this one read on this thread and goes back to 0 whatever the
            // result, so a value set earlier through VFileSetFallbackMarker does not survive it.
            t_fallbackMarker = 1;
            ok = ReadOnce(file, buffer, f->position, length, &count);
            t_fallbackMarker = 0;
        }
        f = file->file;  // a cache repair may have put another file into the record
    }
    f->position += count;
    if (outCount != nullptr) {
        *outCount = count;
    }
    if (count != length) {
        VFileSetLastError(VFILE_ERROR_END_OF_FILE);
        if (ok && outCount == nullptr) {
            ok = false;  // nobody would learn that it was short
        }
    }
    if (!ok) {
        RecordReadFailure(f);
    }
    return ok;
}

int64_t VFileSetFilePointer(HVFILE file, int64_t distance, int method) {
    if (file == nullptr || file->file == nullptr) {
        return -1;
    }
    ArchiveFile* f = file->file;
    int64_t base = 0;
    if (method == 1) {
        base = f->position;
    } else if (method == 2) {
        base = VFileGetFileSize(file);
        if (base < 0) {
            base = 0;
        }
    }
    int64_t target;
    // A sum below 0 or past the 64-bit range is clamped: size 100 with method 2 and distance -150
    // gives -50 and becomes 0, while adding 1 at INT64_MAX stays there. A target past the end is
    // accepted, and a later read there reports the end.
    if (__builtin_add_overflow(base, distance, &target) || target < 0) {
        target = distance < 0 ? 0 : INT64_MAX;
    }
    f->position = target;
    return target;
}

int64_t VFileGetFilePointer(HVFILE file) {
    return file != nullptr && file->file != nullptr ? file->file->position : -1;
}

void VFileSetFilePosition(HVFILE file, int64_t position) {
    if (file != nullptr && file->file != nullptr) {
        file->file->position = position < 0 ? 0 : position;
    }
}

namespace {

// Reads the open file whole into `buffer` of `size` + `extra` bytes.
bool ReadWhole(HVFILE file, uint8_t* buffer, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(size - done, kLoadPiece));
        uint32_t count = 0;
        if (!VFileReadFile(file, buffer + done, piece, &count) || count != piece) {
            return false;
        }
        done += piece;
    }
    return true;
}

bool Refuse(const char* name) {
    FailArchive(VFILE_ERROR_FILE_IO_ERROR, "VFileLoadFile - file too large - %s", name);
    return false;
}

}  // namespace

namespace {

// Loads the open file from its position; sizes above `limit`
// are refused. The buffer grows with what was read, so a size that only
// the entry claims never costs more memory than the data that is there.
bool LoadOpenFile(HVFILE file, const char* name, void** outBuffer, uint64_t* outSize, uint32_t extra,
                  uint64_t limit) {
    const int64_t size = VFileGetFileSize(file);
    uint64_t total = 0;
    bool ok = size >= 0;
    if (ok && (static_cast<uint64_t>(size) > limit ||
               __builtin_add_overflow(static_cast<uint64_t>(size), uint64_t{extra}, &total) || total > SIZE_MAX)) {
        ok = Refuse(name);
    }
    uint8_t* buffer = nullptr;
    uint64_t capacity = 0;
    uint64_t done = 0;
    // The full size is wanted whatever the position, so the file has to stand at 0: at position 10
    // of 100 bytes at most 90 are left, and the load fails.
    const uint64_t wanted = ok ? static_cast<uint64_t>(size) : 0;
    while (ok) {
        // Each step adds 16 MiB or doubles what was read, whichever is more, capped at the total.
        // For a file of 40 MiB and no extra bytes the capacities are 16, 32 and 40 MiB, and each
        // is filled before the next is allocated.
        const uint64_t next = std::min<uint64_t>(total, std::max<uint64_t>(done + kLoadPiece / 64, 2 * done));
        if (next > capacity || capacity == 0) {
            // An empty file with no extra bytes still gets one byte, so success hands back a
            // non-null buffer. When realloc fails, the old block still belongs to this function
            // and is freed below.
            auto* grown = static_cast<uint8_t*>(std::realloc(buffer, next == 0 ? 1 : static_cast<std::size_t>(next)));
            if (grown == nullptr) {
                ok = Refuse(name);
                break;
            }
            buffer = grown;
            capacity = next;
        }
        if (done == wanted) {
            break;
        }
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(wanted - done, std::min<uint64_t>(capacity - done, kLoadPiece)));
        uint32_t count = 0;
        if (!VFileReadFile(file, buffer + done, piece, &count) || count != piece) {
            ok = false;
            break;
        }
        done += piece;
    }
    if (!ok) {
        std::free(buffer);
        return false;
    }
    std::memset(buffer + wanted, 0, extra);
    *outBuffer = buffer;
    *outSize = wanted;
    return true;
}

}  // namespace

bool VFileLoadOpenFile(HVFILE file, void** outBuffer, uint64_t* outSize, uint32_t extra) {
    if (outBuffer == nullptr || file == nullptr || file->file == nullptr) {
        return false;
    }
    *outBuffer = nullptr;
    uint64_t size = 0;
    if (!LoadOpenFile(file, "", outBuffer, &size, extra, UINT64_MAX)) {
        return false;
    }
    if (outSize != nullptr) {
        *outSize = size;
    }
    return true;
}

bool VFileLoadFile64(HVARCHIVE archive, const char* name, void** outBuffer, uint64_t* outSize, uint32_t extra,
                     uint32_t flags) {
    if (outBuffer == nullptr) {
        return false;
    }
    *outBuffer = nullptr;
    HVFILE file = nullptr;
    if (VFileOpenFileEx(archive, name, nullptr, flags, &file, nullptr, -1) == 0) {
        return false;
    }
    uint64_t size = 0;
    const bool loaded = LoadOpenFile(file, name, outBuffer, &size, extra, UINT64_MAX);
    VFileCloseFile(file);
    if (!loaded) {
        return false;
    }
    if (outSize != nullptr) {
        *outSize = size;
    }
    return true;
}

bool VFileLoadFile(HVARCHIVE archive, const char* name, void** outBuffer, uint32_t* outSize, uint32_t extra,
                   uint32_t flags) {
    if (outBuffer == nullptr) {
        return false;
    }
    *outBuffer = nullptr;
    HVFILE file = nullptr;
    if (VFileOpenFileEx(archive, name, nullptr, flags, &file, nullptr, -1) == 0) {
        return false;
    }
    uint64_t size = 0;
    // With a 32-bit out size the limit is 0xFFFFFFFF, so the cast below loses nothing; without one
    // no size is reported and a larger file may load.
    const bool loaded =
        LoadOpenFile(file, name, outBuffer, &size, extra, outSize != nullptr ? 0xFFFFFFFFull : UINT64_MAX);
    VFileCloseFile(file);
    if (!loaded) {
        return false;
    }
    if (outSize != nullptr) {
        *outSize = static_cast<uint32_t>(size);
    }
    return true;
}

bool VFileLoadFileInto(HVARCHIVE archive, const char* name, void* buffer, uint64_t capacity, uint64_t* outSize,
                       uint32_t extra, uint32_t flags) {
    if (buffer == nullptr) {
        return false;
    }
    HVFILE file = nullptr;
    if (VFileOpenFileEx(archive, name, nullptr, flags, &file, nullptr, -1) == 0) {
        return false;
    }
    const int64_t size = VFileGetFileSize(file);
    uint64_t total = 0;
    // The extra bytes count against the capacity: 100 bytes with `extra` 1 need 101. The checked
    // addition keeps a huge size from wrapping to a small total that would seem to fit.
    bool ok = size >= 0 && !__builtin_add_overflow(static_cast<uint64_t>(size), uint64_t{extra}, &total) &&
              total <= capacity;
    if (!ok && size >= 0) {
        Refuse(name);
    }
    // A failure here may come after earlier pieces were already written to the caller's buffer, so
    // its contents mean nothing when the answer is false.
    ok = ok && ReadWhole(file, static_cast<uint8_t*>(buffer), static_cast<uint64_t>(size));
    VFileCloseFile(file);
    if (!ok) {
        return false;
    }
    std::memset(static_cast<uint8_t*>(buffer) + size, 0, extra);
    if (outSize != nullptr) {
        *outSize = static_cast<uint64_t>(size);
    }
    return true;
}

void VFileUnloadFile(void* buffer) { std::free(buffer); }

uint8_t* VFileGetFallbackMarker() { return &t_fallbackMarker; }
void VFileSetFallbackMarker(uint8_t value) { t_fallbackMarker = value; }
