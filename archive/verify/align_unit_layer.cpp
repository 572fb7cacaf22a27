/*
 * Splits each read and write at unit borders: partial units at its ends go through UnitBuffer,
 * which keeps them in the slots, while the aligned middle goes straight to the layer below. The
 * operations share the AlignState that AlignOpen hangs on the file and AlignClose deletes, so
 * reads and writes fail outside that span. Because the direct path bypasses the slots, a read
 * first writes back the dirty slots in its range and a write drops the slots it covers; otherwise
 * cache and lower bytes would disagree.
 */
#include "archive/verify/align_unit_layer.h"

#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "core/error/error.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace Valdrex {
namespace Vellio {

namespace {

constexpr uint64_t U = kAlignUnitBytes;
constexpr uint64_t kBufferAlignment = 0x10000;
constexpr int kSlots = 4;

struct Slot {
    int64_t unit = -1;  // unit offset, -1 empty
    bool dirty = false;
    uint8_t* buffer = nullptr;
};

// The logical size runs ahead of the physical one while new bytes sit only in dirty slots, or
// after SetSize has grown the file. Bytes between the two that no slot holds read as zeros.
struct AlignState {
    uint64_t logical = 0;   // L
    uint64_t physical = 0;  // P
    // The address calloc returned, kept for free; the slots' buffers point into it from the first
    // aligned address on.
    uint8_t* block = nullptr;
    std::array<Slot, kSlots> slots;  // most recently used first

    ~AlignState() { std::free(block); }
};

AlignState* StateOf(const ArchiveFile* f) { return static_cast<AlignState*>(f->alignmentState); }

// Sends a fresh request, so the caller's own request stays untouched. The length goes in as the
// bytes wanted and comes back as the bytes done, also on failure.
bool Below(IOLayer* self, ArchiveFile* f, uint32_t code, int64_t offset, void* buffer, uint32_t* length) {
    IORequest r;
    r.code = code;
    r.file = f;
    r.offset = offset;
    r.buffer = buffer;
    r.length = *length;
    const bool ok = PassDown(self, &r);
    *length = r.length;
    return ok;
}

// Allocates on first use, so a file that only sees aligned whole-unit I/O never takes the 4 MiB.
// It runs again after a discard has freed the block.
bool EnsureBlock(AlignState* s) {
    if (s->block != nullptr) {
        return true;
    }
    s->block = static_cast<uint8_t*>(std::calloc(kSlots * U + kBufferAlignment - 1, 1));
    if (s->block == nullptr) {
        return false;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(s->block);
    // The spare 0xFFFF bytes pay for this step: an address ending in 0x0010 skips 0xFFF0 bytes, an
    // aligned one skips none. The later slots follow at 0x100000 steps and so are aligned as well.
    uint8_t* first = s->block + ((kBufferAlignment - at % kBufferAlignment) % kBufferAlignment);
    for (int i = 0; i < kSlots; ++i) {
        s->slots[i] = Slot{-1, false, first + i * U};
    }
    return true;
}

// On failure the slot stays dirty and keeps its unit, so a later flush or close tries it again.
bool WriteBack(IOLayer* self, ArchiveFile* f, AlignState* s, Slot* slot) {
    if (slot->unit < 0 || !slot->dirty) {
        return true;
    }
    const uint64_t u = static_cast<uint64_t>(slot->unit);
    if (u >= s->logical) {
        slot->dirty = false;  // cut off by SetSize
        return true;
    }
    // With a logical size of 0x180000, unit 0x100000 is written with 0x80000 bytes, so the zero
    // padding behind the end never reaches the file.
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(U, s->logical - u));
    const uint32_t asked = length;
    if (!Below(self, f, IO_WRITE, slot->unit, slot->buffer, &length) || length != asked) {
        return false;
    }
    s->physical = std::max<uint64_t>(s->physical, u + asked);
    slot->dirty = false;
    return true;
}

// Dirty slots in ascending unit order, those inside [from, to) only.
bool WriteBackRange(IOLayer* self, ArchiveFile* f, AlignState* s, uint64_t from, uint64_t to) {
    if (s->block == nullptr) {
        return true;
    }
    std::array<Slot*, kSlots> order;
    for (int i = 0; i < kSlots; ++i) {
        order[i] = &s->slots[i];
    }
    // Empty slots carry unit -1, sort to the front and are skipped by the loop.
    std::sort(order.begin(), order.end(), [](const Slot* a, const Slot* b) { return a->unit < b->unit; });
    for (Slot* slot : order) {
        if (slot->unit < 0 || !slot->dirty) {
            continue;
        }
        const uint64_t u = static_cast<uint64_t>(slot->unit);
        // A unit counts as inside when it overlaps the range at all. The first failure ends the
        // loop and leaves the later slots dirty.
        if (u + U > from && u < to && !WriteBack(self, f, s, slot)) {
            return false;
        }
    }
    return true;
}

// Slots move together with their buffer pointers, so no unit's bytes are copied: index 2 of A B C
// D gives C A B D.
void MoveToFront(AlignState* s, int index) {
    const Slot slot = s->slots[index];
    for (int i = index; i > 0; --i) {
        s->slots[i] = s->slots[i - 1];
    }
    s->slots[0] = slot;
}

// The buffer of unit `u`, loaded when not cached; null on failure.
uint8_t* UnitBuffer(IOLayer* self, ArchiveFile* f, AlignState* s, uint64_t u, bool dirty) {
    if (!EnsureBlock(s)) {
        return nullptr;
    }
    for (int i = 0; i < kSlots; ++i) {
        if (s->slots[i].unit == static_cast<int64_t>(u)) {
            MoveToFront(s, i);
            s->slots[0].dirty |= dirty;
            return s->slots[0].buffer;
        }
    }
    // The last slot is the least recently used one. Its dirty bytes must be below before the
    // buffer is filled with another unit.
    Slot* last = &s->slots[kSlots - 1];
    if (!WriteBack(self, f, s, last)) {
        return nullptr;
    }
    // Emptied before the read, so that a failed read leaves no slot claiming a unit whose bytes it
    // does not hold.
    last->unit = -1;
    last->dirty = false;
    uint32_t want = 0;
    // A unit at or behind the physical size has nothing to read and starts as zeros; one that
    // straddles it is read up to there.
    if (u < s->physical) {
        want = static_cast<uint32_t>(std::min<uint64_t>(U, s->physical - u));
    }
    uint32_t got = want;
    if (want > 0 && !Below(self, f, IO_READ, static_cast<int64_t>(u), last->buffer, &got)) {
        return nullptr;
    }
    got = std::min(got, want);
    // Clears what the evicted unit left behind, also after a short read.
    std::memset(last->buffer + got, 0, U - got);
    last->unit = static_cast<int64_t>(u);
    MoveToFront(s, kSlots - 1);
    s->slots[0].dirty = dirty;
    return s->slots[0].buffer;
}

void RangeError() {
    ErrorState::Current().code = VFILE_ERROR_ALIGN_RANGE;
    RecordError(VFILE_ERROR_ALIGN_RANGE, "IOAlignUnit::Read - Range Error", 1);
}

bool AlignOpen(IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) {
        return false;
    }
    IORequest size;
    size.code = IO_GET_SIZE;
    size.file = r->file;
    auto* s = new AlignState;
    // PassDown asks the layers below and not AlignGetSize, which would find no state yet. When the
    // size is zero or cannot be had, both sizes stay 0.
    if (PassDown(self, &size) && size.offset > 0) {
        s->logical = s->physical = static_cast<uint64_t>(size.offset);
    }
    r->file->alignmentState = s;
    return true;
}

bool AlignClose(IOLayer* self, IORequest* r) {
    ArchiveFile* f = r->file;
    bool ok = true;
    if (AlignState* s = StateOf(f)) {
        // The write-back needs the layers below still open, so it comes before the close is passed
        // down.
        ok = WriteBackRange(self, f, s, 0, UINT64_MAX);
        delete s;
        f->alignmentState = nullptr;
    }
    // The layers below close in any case, so no descriptor is left behind.
    const bool closed = PassDown(self, r);
    return ok && closed;
}

bool AlignRead(IOLayer* self, IORequest* r) {
    ArchiveFile* f = r->file;
    AlignState* s = StateOf(f);
    if (s == nullptr) {
        return false;
    }
    // An offset equal to the logical size is no error: it reads zero bytes and succeeds.
    if (r->offset < 0 || static_cast<uint64_t>(r->offset) > s->logical) {
        RangeError();
        return false;
    }
    const uint64_t offset = static_cast<uint64_t>(r->offset);
    if (r->length == 0 || offset == s->logical) {
        r->length = 0;
        return true;
    }
    const uint64_t end = offset + std::min<uint64_t>(r->length, s->logical - offset);
    auto* out = static_cast<uint8_t*>(r->buffer);
    uint64_t at = offset;
    if (at % U != 0) {
        const uint64_t u = at - at % U;
        const uint8_t* unit = UnitBuffer(self, f, s, u, false);
        if (unit == nullptr) {
            return false;
        }
        const uint64_t take = std::min(end, u + U) - at;
        std::memcpy(out, unit + (at - u), take);
        out += take;
        at += take;
    }
    if (at < end) {
        // A read up to the logical end takes its last partial unit directly too. Reading 0x200000
        // bytes at 0x80000 gives end 0x280000: the head takes 0x80000, then the direct part runs
        // to 0x280000 if the file ends there, else to 0x200000 with the rest from a cached unit.
        const uint64_t direct = end == s->logical ? end : end - end % U;
        if (direct > at) {
            // The direct read sees only what is below, so newer bytes in dirty slots of this range
            // must get there first.
            if (!WriteBackRange(self, f, s, at, direct)) {
                return false;
            }
            uint32_t length = static_cast<uint32_t>(direct - at);
            if (!Below(self, f, IO_READ, static_cast<int64_t>(at), out, &length)) {
                return false;
            }
            // Bytes beyond what exists below (a size grown by SetSize) read as zeros.
            if (length < direct - at) {
                std::memset(out + length, 0, direct - at - length);
            }
            out += direct - at;
            at = direct;
        }
    }
    if (at < end) {
        const uint8_t* unit = UnitBuffer(self, f, s, at, false);
        if (unit == nullptr) {
            return false;
        }
        std::memcpy(out, unit, end - at);
    }
    r->length = static_cast<uint32_t>(end - offset);
    return true;
}

bool AlignWrite(IOLayer* self, IORequest* r) {
    ArchiveFile* f = r->file;
    AlignState* s = StateOf(f);
    if (s == nullptr || r->offset < 0) {
        return false;
    }
    const uint64_t end = static_cast<uint64_t>(r->offset) + r->length;
    const auto* in = static_cast<const uint8_t*>(r->buffer);
    uint64_t at = static_cast<uint64_t>(r->offset);
    // Also taken by an aligned write shorter than one unit, which then has no whole part and no
    // tail.
    if (at % U != 0 || (at < end && end - at < U)) {
        const uint64_t u = at - at % U;
        uint8_t* unit = UnitBuffer(self, f, s, u, true);
        if (unit == nullptr) {
            return false;
        }
        const uint64_t take = std::min(end, u + U) - at;
        std::memcpy(unit + (at - u), in, take);
        in += take;
        at += take;
        // Raised at once, since WriteBack drops a dirty unit at or behind the logical size, and
        // the tail below may evict this one.
        s->logical = std::max(s->logical, at);
    }
    // Writing 0x200000 bytes at 0x80000 leaves 0x100000 after the head; whole becomes 0x200000 and
    // the last 0x80000 bytes go to the tail unit.
    const uint64_t whole = at + (end - at) / U * U;
    if (whole > at) {
        if (s->block != nullptr) {
            for (Slot& slot : s->slots) {
                if (slot.unit >= static_cast<int64_t>(at) && slot.unit < static_cast<int64_t>(whole)) {
                    slot.unit = -1;  // overwritten below
                    slot.dirty = false;
                }
            }
        }
        uint32_t length = static_cast<uint32_t>(whole - at);
        if (!Below(self, f, IO_WRITE, static_cast<int64_t>(at), const_cast<uint8_t*>(in), &length) ||
            length != whole - at) {
            return false;
        }
        in += whole - at;
        at = whole;
        s->logical = std::max(s->logical, at);
        s->physical = std::max(s->physical, at);
    }
    if (at < end) {
        uint8_t* unit = UnitBuffer(self, f, s, at, true);
        if (unit == nullptr) {
            return false;
        }
        std::memcpy(unit, in, end - at);
    }
    s->logical = std::max(s->logical, end);
    return true;
}

bool AlignFlush(IOLayer* self, IORequest* r) {
    AlignState* s = StateOf(r->file);
    // The flush is passed down even when the write-back failed, but the result then still reports
    // the failure.
    const bool written = s == nullptr || WriteBackRange(self, r->file, s, 0, UINT64_MAX);
    const bool flushed = PassDown(self, r);
    return written && flushed;
}

bool AlignGetSize(IOLayer*, IORequest* r) {
    AlignState* s = StateOf(r->file);
    if (s == nullptr) {
        return false;
    }
    r->offset = static_cast<int64_t>(s->logical);
    return true;
}

bool AlignSetSize(IOLayer* self, IORequest* r) {
    AlignState* s = StateOf(r->file);
    if (s == nullptr || r->offset < 0) {
        return false;
    }
    const uint64_t n = static_cast<uint64_t>(r->offset);
    if (s->block != nullptr && n < s->logical) {
        const uint64_t cut = n - n % U;
        for (Slot& slot : s->slots) {
            if (slot.unit == static_cast<int64_t>(cut)) {
                // Bytes behind the new end must be zeros should the file grow again. For n on a
                // unit border the whole buffer is cleared, and WriteBack skips the unit while it
                // lies at or behind the end.
                std::memset(slot.buffer + (n - cut), 0, U - (n - cut));
            } else if (slot.unit > static_cast<int64_t>(cut)) {
                slot.unit = -1;
                slot.dirty = false;
            }
        }
    }
    s->logical = n;
    // Lowered on a cut but never raised on growth, so UnitBuffer fills the grown part with zeros
    // instead of reading it.
    s->physical = std::min(s->physical, n);
    return PassDown(self, r);
}

bool AlignDiscard(IOLayer* self, IORequest* r) {
    if (AlignState* s = StateOf(r->file)) {
        std::free(s->block);
        s->block = nullptr;
        // The slots must lose their buffer pointers with the block; both sizes stay as they are.
        s->slots = {};
    }
    return PassDown(self, r);
}

IOLayerTable MakeTable() {
    IOLayerTable t{0x80, {}};
    t.ops[SlotOf(IO_OPEN)] = AlignOpen;
    t.ops[SlotOf(IO_CLOSE)] = AlignClose;
    t.ops[SlotOf(IO_READ)] = AlignRead;
    t.ops[SlotOf(IO_WRITE)] = AlignWrite;
    t.ops[SlotOf(IO_FLUSH)] = AlignFlush;
    t.ops[SlotOf(IO_GET_SIZE)] = AlignGetSize;
    t.ops[SlotOf(IO_SET_SIZE)] = AlignSetSize;
    t.ops[SlotOf(IO_DISCARD_BUFFERS)] = AlignDiscard;
    return t;
}

}  // namespace

const IOLayerTable& AlignUnitLayerTable() {
    static const IOLayerTable table = MakeTable();
    return table;
}

}  // namespace Vellio
}  // namespace Valdrex
