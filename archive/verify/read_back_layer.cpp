/*
 * Checks each write by reading it back through the layers below, and keeps its own count of the
 * file's size to know how long the last unit is. Open passes down first, then learns the size and
 * hangs a ReadBackState on the file; write, get-size and set-size fail without that state, and
 * close frees it. A write goes down in one request but is read back and compared unit by unit.
 */
#include "archive/verify/read_back_layer.h"

#include "archive/io/archive_file.h"
#include "archive/verify/align_unit_layer.h"
#include "core/file/file_api.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

namespace Valdrex {
namespace Vellio {

namespace {

constexpr uint64_t U = kAlignUnitBytes;
constexpr std::size_t kScratchAlignment = 4096;

struct ReadBackState {
    uint64_t size = 0;
    std::map<uint64_t, uint32_t> unverified;  // unit index -> adler32 of what was written
};

ReadBackState* StateOf(const ArchiveFile* f) { return static_cast<ReadBackState*>(f->readBackState); }

uint32_t Adler(const uint8_t* data, uint64_t length) {
    return static_cast<uint32_t>(adler32(0, data, static_cast<uInt>(length)));
}

// Memory from std::aligned_alloc must be released with free, not delete.
struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

bool ReadBackOpen(IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) {
        return false;
    }
    ArchiveFile* f = r->file;
    int64_t size = -1;
    if (f->coreFile != nullptr) {
        if (const File::FileInfo* info = File::GetOpenFileInfo(f->coreFile)) {
            size = info->size;
        }
    } else {
        IORequest q;
        q.code = IO_GET_SIZE;
        q.file = f;
        if (PassDown(self, &q)) {
            size = q.offset;
        }
    }
    // The layers below are already open here, so an unknown size closes them again before the open
    // fails.
    if (size < 0) {
        IORequest close;
        close.code = IO_CLOSE;
        close.file = f;
        PassDown(self, &close);
        return false;
    }
    auto* s = new ReadBackState;
    s->size = static_cast<uint64_t>(size);
    f->readBackState = s;
    return true;
}

bool ReadBackClose(IOLayer* self, IORequest* r) {
    delete StateOf(r->file);
    r->file->readBackState = nullptr;
    return PassDown(self, r);
}

bool ReadBackWrite(IOLayer* self, IORequest* r) {
    ArchiveFile* f = r->file;
    ReadBackState* s = StateOf(f);
    if (s == nullptr || r->offset < 0 || static_cast<uint64_t>(r->offset) % U != 0) {
        return false;
    }
    const uint64_t offset = static_cast<uint64_t>(r->offset);
    const uint64_t length = r->length;
    // A write that stops short of the end must cover whole units, since a unit's checksum needs
    // all its bytes. With 1 MiB units and a 3 MiB file, 1.5 MiB written at 1 MiB is refused, while
    // the same length at 2 MiB moves the end to 3.5 MiB.
    if (offset + length < s->size) {
        if (length % U != 0) {
            return false;
        }
    } else {
        s->size = offset + length;
    }
    if (!PassDown(self, r)) {
        return false;
    }
    const auto* data = static_cast<const uint8_t*>(r->buffer);
    std::unique_ptr<uint8_t, FreeDeleter> scratch;
    for (uint64_t at = 0; at < length; at += U) {
        const uint64_t unit = (offset + at) / U;
        const uint64_t mine = std::min<uint64_t>(U, length - at);
        s->unverified[unit] = Adler(data + at, mine);
        // Allocated for the first unit and reused for the rest; aligned_alloc needs a size that is
        // a multiple of the alignment.
        if (!scratch) {
            scratch.reset(static_cast<uint8_t*>(std::aligned_alloc(kScratchAlignment, U)));
            if (!scratch) {
                return false;
            }
        }
        // Equals `mine`: either the write has whole units before the end, or it set the size to
        // its own end. Both checksums therefore cover the same bytes.
        const uint64_t back = std::min<uint64_t>(U, s->size - (offset + at));
        IORequest read;
        read.code = IO_READ;
        read.file = f;
        read.buffer = scratch.get();
        read.offset = static_cast<int64_t>(offset + at);
        read.length = static_cast<uint32_t>(back);
        // This layer has no Read of its own: its record's slot holds the
        // next lower one.
        if (!CallLayer(self, &read) || read.length != back || Adler(scratch.get(), back) != s->unverified[unit]) {
            return false;
        }
        s->unverified.erase(unit);
    }
    return true;
}

bool ReadBackFlush(IOLayer* self, IORequest* r) { return PassDown(self, r); }

// Answered from the tracked size, without asking the layers below.
bool ReadBackGetSize(IOLayer*, IORequest* r) {
    ReadBackState* s = StateOf(r->file);
    if (s == nullptr) {
        return false;
    }
    r->offset = static_cast<int64_t>(s->size);
    return true;
}

bool ReadBackSetSize(IOLayer* self, IORequest* r) {
    ReadBackState* s = StateOf(r->file);
    if (s == nullptr || r->offset < 0) {
        return false;
    }
    const uint64_t n = static_cast<uint64_t>(r->offset);
    if (n == s->size) {
        return true;
    }
    // Drops checksums from the unit holding the new end onwards: at 2.5 MiB, unit 2 and all later
    // ones go.
    s->unverified.erase(s->unverified.lower_bound(n / U), s->unverified.end());
    s->size = n;
    return PassDown(self, r);
}

IOLayerTable MakeTable() {
    IOLayerTable t{0x100, {}};
    t.ops[SlotOf(IO_OPEN)] = ReadBackOpen;
    t.ops[SlotOf(IO_CLOSE)] = ReadBackClose;
    t.ops[SlotOf(IO_WRITE)] = ReadBackWrite;
    t.ops[SlotOf(IO_FLUSH)] = ReadBackFlush;
    t.ops[SlotOf(IO_GET_SIZE)] = ReadBackGetSize;
    t.ops[SlotOf(IO_SET_SIZE)] = ReadBackSetSize;
    return t;
}

}  // namespace

const IOLayerTable& ReadBackVerifyLayerTable() {
    static const IOLayerTable table = MakeTable();
    return table;
}

}  // namespace Vellio
}  // namespace Valdrex
