/*
 * Presents a stored patch file as the patched file it stands for. Opening reads the patch
 * information in front of the data, moves the entry past it and, unless the archive wants raw
 * patches, opens the base file, which may itself be a patch. A read checks that chain and applies
 * the patches from the oldest level to the newest, checking each result by MD5 before it feeds the
 * next. Writing goes the other way: the first write supplies the MD5s, and closing stores the
 * patch information and the patched file's entry. The operations share the DeltaState of the
 * ArchiveFile, which is freed on close.
 */
#include "archive/delta/delta_layer.h"

#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/delta/delta_state.h"
#include "archive/delta/metadata_layer.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/io_stack.h"
#include "archive/patch/apply_patch.h"
#include "archive/patch/patch.h"
#include "archive/read/io_handler.h"
#include "archive/repair/repair_preparation.h"
#include "archive/table/archive_tables.h"
#include "archive/table/le_bytes.h"
#include "archive/verify/block_validation.h"
#include "archive/verify/md5_block_layer.h"
#include "archive/write/space_allocator.h"
#include "core/hash/md5.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <vector>

namespace Valdrex {
namespace Vellio {

namespace {

// Bounds the walks along base files in PrepareBase and PatchIntoBuffer, so a chain that leads back
// to itself still ends.
constexpr int kMaxChainDepth = 64;

// The unnamed last argument is the source's CRC, which the built-in patcher does not use.
bool DefaultPatchHook(const uint8_t* patch, std::size_t patchLength, uint8_t* output, std::size_t outputLength,
                      const uint8_t* source, std::size_t sourceLength, uint32_t) {
    return Patch::ApplyPatchBlob(patch, patchLength, output, outputLength, source, sourceLength);
}

// Atomic so that they can be replaced while another thread reads; PatchLevel loads the hook once
// per level, so a new hook takes effect from the next level on.
std::atomic<PatchHook> g_patchHook{DefaultPatchHook};
std::atomic<PatchAppliedCallback> g_applied{nullptr};

bool RawPatch(const ArchiveFile* f) {
    return f->archive != nullptr && (f->archive->openFlags & kRawPatchArchive) != 0;
}

bool DigestIs(const uint8_t* data, std::size_t length, const uint8_t* want) {
    uint8_t digest[16];
    Hash::MD5(digest, data, length);
    return std::memcmp(digest, want, 16) == 0;
}

// PrepareBase takes an all-zero source MD5 to mean that the patch's MD5 chunk has not been read
// yet.
bool IsZero(const uint8_t* md5) {
    static const uint8_t kZero[16] = {};
    return std::memcmp(md5, kZero, 16) == 0;
}

// The record of the delta layer in the file's stack.
IOLayer* DeltaRecord(const ArchiveFile* f) {
    // Takes the record that carries the delta bit while its successor does not, that is, the last
    // one in a run of records with the bit.
    for (IOLayer* r = f->stack; r != nullptr; r = r->next) {
        if ((r->flags & IO_STACK_DELTA) && (r->next == nullptr || !(r->next->flags & IO_STACK_DELTA))) {
            return r;
        }
    }
    return nullptr;
}

// Reads the patch data through the layers below the delta layer.
bool ReadPatchData(ArchiveFile* f, void* buffer, int64_t offset, uint32_t length) {
    IOLayer* record = DeltaRecord(f);
    if (record == nullptr) {
        return false;
    }
    IORequest r;
    r.code = IO_READ;
    r.file = f;
    r.buffer = buffer;
    r.offset = offset;
    r.length = length;
    // Starting from the delta record keeps the request from coming back to DeltaRead, which would
    // ask for the patched data again. A short read counts as a failure.
    return PassDown(record, &r) && r.length == length;
}

// PrepareFileRepair wants a handle, so f is lent to a temporary one, which is emptied again before
// it goes out of scope.
bool RepairOnce(ArchiveFile* f) {
    HVFILERecord cell;
    AssignArchiveFile(&cell.file, f);
    const bool ok = PrepareFileRepair(&cell);
    AssignArchiveFile(&cell.file, nullptr);
    return ok;
}

// md5 before and after from the patch data's "MD5_" chunk.
bool FindMD5Chunk(ArchiveFile* f, DeltaState* s) {
    uint8_t head[16];
    if (s->deltaSize < 16 || !ReadPatchData(f, head, 0, 16) || Le::Get32(head) != Patch::Tag("PTCH")) {
        return false;
    }
    s->sizeBefore = Le::Get32(head + 8);
    s->sizeAfter = Le::Get32(head + 12);
    uint64_t at = 16;
    // Chunks follow the 16-byte patch header. A chunk's size includes its own 8-byte head, so a
    // chunk at 16 with size 24 puts the next one at 40.
    while (at + 8 <= s->deltaSize) {
        uint8_t chunk[8];
        if (!ReadPatchData(f, chunk, static_cast<int64_t>(at), 8)) {
            return false;
        }
        const uint32_t size = Le::Get32(chunk + 4);
        if (Le::Get32(chunk) == Patch::Tag("MD5_")) {
            uint8_t md5s[32];
            // 40 bytes are the 8-byte chunk head plus two MD5s of 16 bytes each.
            if (size < 40 || at + 40 > s->deltaSize || !ReadPatchData(f, md5s, static_cast<int64_t>(at + 8), 32)) {
                return false;
            }
            std::memcpy(s->sourceMD5, md5s, 16);
            std::memcpy(s->targetMD5, md5s + 16, 16);
            return true;
        }
        // A size below 8 cannot cover the chunk's own head, and a size of 0 would keep the loop at
        // the same place forever.
        if (size < 8) {
            return false;
        }
        at += size;
    }
    return false;
}

// Opens the file of the same name whose content has the source MD5, so the MD5 selects the version
// this patch was made from. The handle stays in s->base, which makes later calls return at once,
// until DestroyState or a failed chain check closes it.
bool OpenSourceFile(ArchiveFile* f, DeltaState* s) {
    if (s->base != nullptr) {
        return true;
    }
    const HVARCHIVE owner = f->ownerHandle != 0 ? f->ownerHandle : (f->archive != nullptr ? f->archive->handle : 0);
    HVFILE base = nullptr;
    if (owner == 0 || VFileOpenFileEx(owner, f->name.c_str(), s->sourceMD5, 0x1000, &base, nullptr, -1) != 1) {
        VFileCloseFile(base);
        RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - fail to open ", "OpenSrcFile");
        return false;
    }
    s->base = base;
    return true;
}

// Opening calls this without the chain check, so only the direct base is opened; each read that is
// not raw calls it with the check. A patch whose source and target MD5s are equal is refused when
// they are first read, since it would name itself as its base.
bool PrepareBase(ArchiveFile* f, DeltaState* s, bool checkChain) {
    bool ok = true;
    if (IsZero(s->sourceMD5)) {
        ok = FindMD5Chunk(f, s) && std::memcmp(s->sourceMD5, s->targetMD5, 16) != 0;
    }
    ok = ok && OpenSourceFile(f, s);
    if (ok && checkChain) {
        ArchiveFile* level = s->base->file;
        // Follows the bases down until one has no delta state, which is the plain file the chain
        // rests on. A level with a delta state but no base of its own means the chain is broken.
        for (int depth = 0; level != nullptr && depth < kMaxChainDepth; ++depth) {
            if (!ReadAndInitializeMetadata(level)) {
                ok = false;
                break;
            }
            DeltaState* ls = DeltaOf(level);
            if (ls == nullptr) {
                break;
            }
            if (ls->base == nullptr) {
                ok = false;
                break;
            }
            level = ls->base->file;
        }
        if (!ok) {
            // Dropping the base makes the next call open it anew, so a chain that was incomplete
            // now can still succeed later.
            VFileCloseFileAndClear(&s->base);
        }
    }
    f->patchChainComplete = ok ? 1 : 0;
    return ok;
}

// Applies one level's patch to source; output must have room for s->targetSize bytes. Patch data
// that cannot be read or has the wrong MD5 gets one repair and one second read before the level
// fails.
bool PatchLevel(ArchiveFile* level, DeltaState* s, uint8_t* output, const uint8_t* source, std::size_t sourceSize,
                uint32_t sourceCrc) {
    std::vector<uint8_t> patch(s->deltaSize);
    bool read = ReadPatchData(level, patch.data(), 0, s->deltaSize) && DigestIs(patch.data(), patch.size(), s->patchMD5);
    if (!read) {
        RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "%s - Read delta error %lld %u", "PatchLevel",
                           static_cast<long long>(s->headerOffset), s->deltaSize);
        read = RepairOnce(level) && ReadPatchData(level, patch.data(), 0, s->deltaSize) &&
               DigestIs(patch.data(), patch.size(), s->patchMD5);
        if (!read) {
            return false;
        }
    }
    PatchHook hook = g_patchHook.load();
    // The hook's success alone is not enough: the output must also match the target MD5.
    return hook(patch.data(), patch.size(), output, s->targetSize, source, sourceSize, sourceCrc) &&
           DigestIs(output, s->targetSize, s->targetMD5);
}

bool ReadSource(HVFILE base, const uint8_t* md5, std::vector<uint8_t>* out) {
    const int64_t size = VFileGetFileSize(base);
    // The read below takes a 32-bit length, so a larger base cannot be fetched in one call.
    if (size < 0 || static_cast<uint64_t>(size) > UINT32_MAX) {
        return false;
    }
    out->assign(static_cast<std::size_t>(size), 0);
    uint32_t got = 0;
    return ReadFileAt(base, out->data(), 0, static_cast<uint32_t>(size), &got) && got == size &&
           DigestIs(out->data(), out->size(), md5);
}

bool PatchIntoBuffer(ArchiveFile* f, uint8_t* output) {
    // Ordered from f, the newest, to the oldest patch. If f patches B and B patches the plain file
    // C, levels is {f, B} and C is the source.
    std::vector<ArchiveFile*> levels{f};
    for (int depth = 0; depth < kMaxChainDepth; ++depth) {
        ArchiveFile* base = DeltaBaseFile(levels.back());
        if (base == nullptr || DeltaOf(base) == nullptr) {
            break;
        }
        base->entry.crc32 = 0;
        levels.push_back(base);
    }
    DeltaState* oldest = DeltaOf(levels.back());
    if (oldest == nullptr || oldest->base == nullptr) {
        return false;
    }
    std::vector<uint8_t> source;
    if (!ReadSource(oldest->base, oldest->sourceMD5, &source)) {
        RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "%s - Read source error %u", "ReadSource",
                           static_cast<unsigned>(source.size()));
        if (!PrepareFileRepair(oldest->base) || !ReadSource(oldest->base, oldest->sourceMD5, &source)) {
            return false;
        }
    }
    // This CRC belongs to the plain base file only, so it is passed with the first patch and set
    // to 0 for the later ones.
    uint32_t sourceCrc = oldest->base->file != nullptr ? oldest->base->file->entry.crc32 : 0;
    std::vector<uint8_t> result;
    // Runs from the oldest level to f. In the example B's patch turns C into result, the swap
    // makes that the next source, and f's patch then writes straight into output.
    for (std::size_t i = levels.size(); i-- > 0;) {
        DeltaState* s = DeltaOf(levels[i]);
        uint8_t* into = output;
        if (i > 0) {
            result.assign(s->targetSize, 0);
            into = result.data();
        }
        if (!PatchLevel(levels[i], s, into, source.data(), source.size(), sourceCrc)) {
            RecordArchiveError(VFILE_ERROR_DELTA, "%s - PatchLevel error", "PatchIntoBuffer");
            return false;
        }
        sourceCrc = 0;
        source.swap(result);
    }
    if (PatchAppliedCallback callback = g_applied.load()) {
        DeltaState* s = DeltaOf(f);
        callback(output, s->targetSize, f, s->targetMD5);
    }
    return true;
}

// Closes the base file together with the state; without a state it does nothing, so it may be
// called again.
void DestroyState(ArchiveFile* f) {
    DeltaState* s = DeltaOf(f);
    if (s != nullptr) {
        VFileCloseFileAndClear(&s->base);
        delete s;
        f->deltaState = nullptr;
    }
}

// Undoes a failed open: the state goes first, then the layers below are closed directly, without
// passing through DeltaClose.
bool FailOpen(IOLayer* self, ArchiveFile* f) {
    RecordArchiveError(VFILE_ERROR_DELTA, "%s - error and close", "delta_open");
    DestroyState(f);
    IORequest close;
    close.code = IO_CLOSE;
    close.file = f;
    PassDown(self, &close);
    f->stack = GetIOStack(0);  // every later operation fails
    return false;
}

bool DeltaOpen(IOLayer* self, IORequest* r) {
    ArchiveFile* f = r->file;
    // Without patch information the layers below open the file as it is, and the state made here
    // is what DeltaWrite later fills.
    if (r->patchInfo == nullptr) {
        if (!PassDown(self, r)) {
            RecordArchiveError(VFILE_ERROR_DELTA, "%s - stack open error", "delta_open");
            return false;
        }
        auto* s = new DeltaState;
        s->file = f;
        s->targetSize = f->entry.fileSize;
        f->deltaState = s;
        return true;
    }
    const auto* header = static_cast<const uint8_t*>(r->patchInfo);
    auto* s = new DeltaState;
    s->file = f;
    s->deltaSize = Le::Get32(header + 8);
    std::memcpy(s->patchMD5, header + 12, 16);
    // The patched size and the header's position are saved now because the entry is changed below
    // to describe the bare patch data.
    s->targetSize = f->entry.fileSize;
    s->headerOffset = static_cast<int64_t>(f->entry.position);
    f->deltaState = s;
    if (s->deltaSize == 0) {
        RecordArchiveError(VFILE_ERROR_INVALID_PARAMETER, "%s - m_deltaSize is 0", "AdjustHandleBlockEntry");
        return FailOpen(self, f);
    }
    if (s->deltaSize > f->entry.storedSize - kPatchInfoBytes) {
        RecordArchiveError(VFILE_ERROR_DELTA, "%s - meta corrupted %u %d", "AdjustHandleBlockEntry", 0u,
                           static_cast<int>(s->deltaSize));
        return FailOpen(self, f);
    }
    // From here the entry covers only the patch data, so the layers below open and read it like an
    // ordinary file.
    f->entry.position += kPatchInfoBytes;
    f->entry.storedSize -= kPatchInfoBytes;
    f->entry.fileSize = s->deltaSize;
    // The old handler is set aside so the layers below can install one for the changed entry; if
    // they fail, it is put back and f still owns it.
    System_Vellio::IOHandler* old = f->ioHandler;
    f->ioHandler = nullptr;
    r->openFlags |= FILE_OPEN_REOPEN;
    if (!PassDown(self, r)) {
        f->ioHandler = old;
        return FailOpen(self, f);
    }
    if (old != nullptr) {
        // MD5 block validation stays below the patch data's handler.
        f->ioHandler->SetSource(old->source());
        delete old;
    }
    // Raw patch archives need no base, so their patches open even when the source file is absent.
    if (!RawPatch(f) && !PrepareBase(f, s, false)) {
        return FailOpen(self, f);
    }
    return true;
}

// A written patch file gets its patch information in front of the data and
// the entry of the patched file it stands for.
bool FinishWrittenPatch(ArchiveFile* f, DeltaState* s) {
    VellioArchive* archive = f->archive;
    // Nothing to finish when no patch start was written, which also covers files opened for
    // reading, so this counts as success.
    if (!s->headerSeen || archive == nullptr || archive->DataFile() == nullptr || f->ioHandler == nullptr ||
        s->headerOffset < 0) {
        return true;
    }
    const uint64_t patchSize = f->entry.fileSize;
    uint8_t header[kPatchInfoBytes];
    Le::Put32(header, kPatchInfoBytes);
    Le::Put32(header + 4, kPatchInfoFlags);
    Le::Put32(header + 8, static_cast<uint32_t>(patchSize));
    Hash::MD5Final(&s->written, header + 12);
    IORequest w;
    w.code = IO_WRITE;
    w.buffer = header;
    w.offset = s->headerOffset;
    w.length = kPatchInfoBytes;
    // Goes to the handler's source instead of the delta stack, because the header lies in front of
    // the position where the patch data begins.
    ArchiveFile* below = f->ioHandler->source();
    if (below == nullptr || !InvokeIO(below, &w)) {
        RecordArchiveError(VFILE_ERROR_DELTA, "%s - fail to write patch information", "delta_close");
        return false;
    }
    f->ioHandler->SetTargetSize(static_cast<int64_t>(patchSize));
    // The entry now describes the whole stored piece: position back at the header, stored size of
    // patch plus header, but the size and MD5 of the patched file.
    f->entry.position = static_cast<uint64_t>(s->headerOffset);
    f->entry.fileSize = s->sizeAfter;
    std::memcpy(f->entry.md5, s->targetMD5, 16);
    f->entry.storedSize = patchSize + kPatchInfoBytes;
    f->entry.deltaFlag = 1;
    std::lock_guard<Lock::RMutex> lock(archive->mutex);
    SetBlockEntry(archive, f->blockIndex, f->entry);
    SetBlockMD5(archive, f->blockIndex, f->entry.md5);
    SetBlockDeltaFlag(archive, f->blockIndex, 1);
    // The reservation was made from the declared size, so a shorter patch gives its unused end
    // back, after the entry holds the final stored size.
    if (s->reserved > f->entry.storedSize) {
        TrimAllocation(archive, f->entry.position, s->reserved, f->entry.storedSize, false);
    }
    return true;
}

bool DeltaClose(IOLayer* self, IORequest* r) {
    ArchiveFile* f = r->file;
    bool ok = true;
    // Must run before the layers below close, since it still writes through the file's handler and
    // needs the state.
    if (DeltaState* s = DeltaOf(f)) {
        ok = FinishWrittenPatch(f, s);
    }
    DestroyState(f);
    VellioArchive* archive = f->archive;
    // The extra reference keeps the archive alive while the layers below close; f is not used
    // after that, only the saved pointer.
    if (archive != nullptr) {
        AddArchiveRef(archive);
    }
    // The layers below close in any case, so nothing is left open.
    const bool closed = PassDown(self, r);
    if (archive != nullptr) {
        ReleaseArchivePtr(archive);
    }
    return ok && closed;
}

bool DeltaRead(IOLayer* self, IORequest* r) {
    ArchiveFile* f = r->file;
    DeltaState* s = DeltaOf(f);
    if (s == nullptr) {
        return false;
    }
    if (RawPatch(f)) {
        return PassDown(self, r);
    }
    if (!PrepareBase(f, s, true) || r->offset < 0) {
        return false;
    }
    const uint64_t offset = static_cast<uint64_t>(r->offset);
    if (offset >= s->targetSize) {
        r->length = 0;
        return true;
    }
    // Cuts the read at the end of the patched file: with a target size of 1000, a read of 300
    // bytes at 900 returns 100.
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(r->length, s->targetSize - offset));
    auto* out = static_cast<uint8_t*>(r->buffer);
    if (!s->appliedValid) {
        bool ok;
        // A read of the whole file is patched straight into the caller's buffer and not kept. A
        // partial read builds the full result in s->applied, from which later reads are copied
        // without patching again.
        if (offset == 0 && length == s->targetSize) {
            ok = PatchIntoBuffer(f, out);
        } else {
            s->applied.assign(s->targetSize, 0);
            ok = PatchIntoBuffer(f, s->applied.data());
            s->appliedValid = ok;
            if (!ok) {
                std::vector<uint8_t>().swap(s->applied);
            }
        }
        if (!ok) {
            RecordArchiveError(VFILE_ERROR_DELTA, "%s - PatchIntoAppliedBuffer error %lld %d %llu", "Read",
                               static_cast<long long>(offset), static_cast<int>(length),
                               static_cast<unsigned long long>(s->targetSize));
            return false;
        }
        // Still unset here means the result went directly into the caller's buffer, so there is
        // nothing to copy.
        if (!s->appliedValid) {
            r->length = length;
            return true;
        }
    }
    std::memcpy(out, s->applied.data() + offset, length);
    r->length = length;
    return true;
}

// The first write must start with the "PTCH" chunk and the "MD5_" chunk.
bool ParsePatchStart(DeltaState* s, const uint8_t* bytes, uint32_t length) {
    // 56 bytes are the 16-byte patch header and the first 40 bytes of the MD5 chunk, so both MD5s
    // must arrive complete in the first write.
    if (length < 56 || Le::Get32(bytes) != Patch::Tag("PTCH") || Le::Get32(bytes + 16) != Patch::Tag("MD5_") ||
        Le::Get32(bytes + 20) < 40) {
        return false;
    }
    s->sizeBefore = Le::Get32(bytes + 8);
    s->sizeAfter = Le::Get32(bytes + 12);
    std::memcpy(s->sourceMD5, bytes + 24, 16);
    std::memcpy(s->targetMD5, bytes + 40, 16);
    return true;
}

bool DeltaWrite(IOLayer* self, IORequest* r) {
    ArchiveFile* f = r->file;
    DeltaState* s = DeltaOf(f);
    if (s == nullptr) {
        return PassDown(self, r);
    }
    if (!s->headerSeen) {
        if (!ParsePatchStart(s, static_cast<const uint8_t*>(r->buffer), r->length)) {
            return false;
        }
        Hash::MD5Init(&s->written);
        // Space is reserved once; a first write that failed further down and is tried again keeps
        // the place it already has.
        if (s->headerOffset < 0) {
            if (f->archive == nullptr || f->ioHandler == nullptr) {
                return false;
            }
            // Room for the whole declared patch, not only this first piece.
            s->reserved = std::max<uint64_t>(f->entry.fileSize, r->length) + kPatchInfoBytes;
            const uint64_t position = AllocateSpace(f->archive, s->reserved, true, false);
            s->headerOffset = static_cast<int64_t>(position);
            SetBlockValidationOffset(BlockValidationOf(f), s->headerOffset);
            // The patch data goes behind the room left for the patch information, which can be
            // written only at close, when the size and MD5 are known.
            f->entry.position = position + kPatchInfoBytes;
            f->ioHandler->ResetBaseOffset();
        }
    }
    const bool ok = PassDown(self, r);
    if (ok) {
        // The digest takes the pieces in the order of the calls, so the patch must be written from
        // front to back.
        Hash::MD5Update(&s->written, r->buffer, r->length);
    }
    s->headerSeen = ok;
    return ok;
}

bool DeltaGetSize(IOLayer*, IORequest* r) {
    DeltaState* s = DeltaOf(r->file);
    if (s == nullptr) {
        return false;
    }
    // Raw patch archives report the size of the patch data, matching what DeltaRead passes through
    // for them.
    r->offset = static_cast<int64_t>(RawPatch(r->file) ? s->deltaSize : s->targetSize);
    return true;
}

IOLayerTable MakeTable() {
    IOLayerTable t{IO_STACK_DELTA, {}};
    t.ops[SlotOf(IO_OPEN)] = DeltaOpen;
    t.ops[SlotOf(IO_CLOSE)] = DeltaClose;
    t.ops[SlotOf(IO_READ)] = DeltaRead;
    t.ops[SlotOf(IO_WRITE)] = DeltaWrite;
    t.ops[SlotOf(IO_GET_SIZE)] = DeltaGetSize;
    return t;
}

}  // namespace

const IOLayerTable& DeltaLayerTable() {
    static const IOLayerTable table = MakeTable();
    return table;
}

// A null hook brings back the built-in patcher, so PatchLevel can call the stored pointer without
// a check.
void SetPatchHook(PatchHook hook) { g_patchHook.store(hook != nullptr ? hook : DefaultPatchHook); }
void SetPatchAppliedCallback(PatchAppliedCallback callback) { g_applied.store(callback); }

// Copies what the state holds at the moment; for a file opened as a raw patch the MD5 chunk has
// not been read by the open.
bool GetDeltaMD5s(HVFILE file, uint8_t sourceMD5[16], uint8_t targetMD5[16]) {
    const DeltaState* s = file != nullptr ? DeltaOf(file->file) : nullptr;
    if (s == nullptr) {
        return false;
    }
    std::memcpy(sourceMD5, s->sourceMD5, 16);
    std::memcpy(targetMD5, s->targetMD5, 16);
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
