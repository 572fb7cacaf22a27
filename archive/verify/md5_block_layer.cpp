#include "archive/verify/md5_block_layer.h"

#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "archive/read/error_handler.h"
#include "archive/read/io_handler.h"
#include "archive/repair/repair_on_demand.h"
#include "core/hash/md5.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Valdrex {
namespace Vellio {

namespace {

constexpr uint32_t kDigestBytes = 16;
constexpr int kRepairAttempts = 3;

struct MD5BlockState {
    std::vector<uint8_t> table;  // empty: not loaded
    bool tableDirty = false;
    std::vector<uint8_t> chunk;
    uint32_t chunkSize = 0;  // C
    uint64_t dataSize = 0;   // D
    int64_t fileOffset = 0;
    bool writing = false;
    uint64_t writtenEnd = 0;
    // While writing, the open chunk (StartOpenChunk below).
    Hash::MD5Context open{};
    uint64_t openChunk = 0;
    bool openValid = false;

    uint64_t Count() const { return (dataSize + chunkSize - 1) / chunkSize; }
    uint32_t ChunkLength(uint64_t index) const {
        const uint64_t start = index * chunkSize;
        return static_cast<uint32_t>(std::min<uint64_t>(chunkSize, dataSize - start));
    }
    uint8_t* Entry(uint64_t index) { return table.data() + index * kDigestBytes; }
};

MD5BlockState* StateOf(const ArchiveFile* v) { return static_cast<MD5BlockState*>(v->md5BlockState); }

void AimHandler(ArchiveFile* v, const MD5BlockState* s) {
    v->entry.position = static_cast<uint64_t>(s->fileOffset);
    if (v->ioHandler != nullptr) {
        v->ioHandler->ResetBaseOffset();
    }
}

bool RawRead(ArchiveFile* v, MD5BlockState* s, void* buffer, uint64_t rel, uint64_t length) {
    if (length == 0) {
        return true;
    }
    if (v->readHook == nullptr || v->ioHandler == nullptr || length > UINT32_MAX) {
        return false;
    }
    AimHandler(v, s);
    uint32_t got = static_cast<uint32_t>(length);
    return v->readHook(v->ioHandler, buffer, static_cast<int64_t>(rel), &got) && got == length;
}

bool RawWrite(ArchiveFile* v, MD5BlockState* s, const void* buffer, uint64_t rel, uint64_t length) {
    if (length == 0) {
        return true;
    }
    if (v->writeHook == nullptr || v->ioHandler == nullptr || length > UINT32_MAX) {
        return false;
    }
    AimHandler(v, s);
    return v->writeHook(v->ioHandler, buffer, static_cast<int64_t>(rel), static_cast<uint32_t>(length));
}

bool DigestMatches(const uint8_t* data, uint32_t length, const uint8_t* entry) {
    uint8_t digest[kDigestBytes];
    Hash::MD5(digest, data, length);
    return std::memcmp(digest, entry, kDigestBytes) == 0;
}

// The data and its table lie inside the archive: what a read allocates for
// the table is bounded by bytes that are there, not by the entry's claim.
bool TableInsideArchive(const ArchiveFile* v, const MD5BlockState* s) {
    const uint64_t end = v->archive != nullptr ? StoredDataEnd(v->archive) : 0;
    if (end == 0) {
        return true;
    }
    if (s->fileOffset < 0 || static_cast<uint64_t>(s->fileOffset) > end) {
        return false;
    }
    const uint64_t room = end - static_cast<uint64_t>(s->fileOffset);
    return s->dataSize <= room && s->Count() <= (room - s->dataSize) / kDigestBytes;
}

bool LoadTable(ArchiveFile* v, MD5BlockState* s) {
    if (!s->table.empty() || s->dataSize == 0) {
        return true;
    }
    if (!s->writing && !TableInsideArchive(v, s)) {
        RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - MD5 table of %llu chunks past the archive end", "LoadTable",
                           static_cast<unsigned long long>(s->Count()));
        return false;
    }
    std::vector<uint8_t> table(s->Count() * kDigestBytes);
    if (!RawRead(v, s, table.data(), s->dataSize, table.size())) {
        return false;
    }
    s->table.swap(table);
    return true;
}

bool ValidateBlock(ArchiveFile* v, MD5BlockState* s, uint8_t* data, uint64_t index, uint32_t length,
                   bool* replaced) {
    uint8_t* entry = s->Entry(index);
    static const uint8_t kZero[kDigestBytes] = {};
    if (s->writing && std::memcmp(entry, kZero, kDigestBytes) == 0) {
        return true;  // not written yet
    }
    if (DigestMatches(data, length, entry)) {
        return true;
    }
    if (v->errorHandler == nullptr) {
        return false;
    }
    for (int attempt = 1; attempt <= kRepairAttempts; ++attempt) {
        const bool fetched = v->errorHandler->HandleMD5BlockError(v, data, s->dataSize, static_cast<uint32_t>(index),
                                                                  s->chunkSize, length, entry);
        const bool ok = fetched && DigestMatches(data, length, entry);
        if (fetched) {
            *replaced = true;
        }
        RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - ValidateBlock fail %d %d %d %d", "ValidateBlock",
                           static_cast<int>(index), static_cast<int>(length), attempt, ok ? 1 : 0);
        if (ok) {
            return true;
        }
    }
    return false;
}

// Validates [rel, rel + length) into `out`; `type` gets 0 (whole data), 1
// (one chunk) or 2 (several).
bool ValidateRead(ArchiveFile* v, MD5BlockState* s, uint8_t* out, uint64_t rel, uint64_t length, int* type) {
    const uint64_t end = rel + length;
    const uint64_t c = s->chunkSize;
    const uint64_t first = rel / c;
    const uint64_t last = (end - 1) / c;
    *type = rel == 0 && length == s->dataSize ? 0 : (first == last ? 1 : 2);
    auto whole = [&](uint64_t i) { return i * c >= rel && i * c + s->ChunkLength(i) <= end; };
    const bool head = !whole(first);
    const bool tail = last != first && !whole(last);
    // A chunk never holds more than the file: a huge chunk size costs no
    // more than the data it covers.
    const uint64_t chunkBytes = std::min<uint64_t>(c, s->dataSize);
    const std::size_t need = static_cast<std::size_t>(chunkBytes) * (head && tail ? 2 : 1);
    if (s->chunk.size() < need) {
        s->chunk.resize(need);
    }
    uint8_t* headBuffer = s->chunk.data();
    uint8_t* tailBuffer = s->chunk.data() + (head ? chunkBytes : 0);
    // The raw bytes: buffered head and tail chunks, the run between in place.
    const uint64_t runFirst = head ? first + 1 : first;
    const uint64_t runLast = tail ? last - 1 : last;  // below runFirst: no run
    if (head && !RawRead(v, s, headBuffer, first * c, s->ChunkLength(first))) {
        return false;
    }
    if (runFirst <= runLast) {
        const uint64_t from = runFirst * c;
        const uint64_t to = runLast * c + s->ChunkLength(runLast);
        if (!RawRead(v, s, out + (from - rel), from, to - from)) {
            return false;
        }
    }
    if (tail && !RawRead(v, s, tailBuffer, last * c, s->ChunkLength(last))) {
        return false;
    }
    if (!LoadTable(v, s)) {
        return false;
    }
    bool replaced = false;
    auto copyPart = [&](const uint8_t* chunk, uint64_t i) {
        const uint64_t from = std::max(rel, i * c);
        const uint64_t to = std::min(end, i * c + s->ChunkLength(i));
        std::memcpy(out + (from - rel), chunk + (from - i * c), to - from);
    };
    if (head) {
        if (!ValidateBlock(v, s, headBuffer, first, s->ChunkLength(first), &replaced)) {
            return false;
        }
        copyPart(headBuffer, first);
    }
    if (runFirst <= runLast) {
        for (uint64_t i = runFirst; i <= runLast; ++i) {
            if (!ValidateBlock(v, s, out + (i * c - rel), i, s->ChunkLength(i), &replaced)) {
                return false;
            }
        }
    }
    if (tail) {
        if (!ValidateBlock(v, s, tailBuffer, last, s->ChunkLength(last), &replaced)) {
            return false;
        }
        copyPart(tailBuffer, last);
    }
    return true;
}

bool BlockOpen(IOLayer*, IORequest* r) {
    ArchiveFile* v = r->file;
    ArchiveFile* f = r->lowerFile;
    if (f == nullptr || r->length == 0) {
        return false;
    }
    auto* s = new MD5BlockState;
    s->chunkSize = r->length;
    s->dataSize = f->entry.storedSize != 0 ? f->entry.storedSize : f->entry.fileSize;
    s->fileOffset = static_cast<int64_t>(f->entry.position);
    s->writing = (r->openFlags & FILE_OPEN_WRITE) != 0;
    if (s->writing) {
        s->table.assign(s->Count() * kDigestBytes, 0);
    } else {
        s->writtenEnd = s->dataSize;  // a rewrite keeps the bytes around it
    }
    v->md5BlockState = s;
    return true;
}

bool BlockRead(IOLayer*, IORequest* r) {
    ArchiveFile* v = r->file;
    MD5BlockState* s = StateOf(v);
    if (s == nullptr) {
        return false;
    }
    const int64_t rel = r->offset - s->fileOffset;
    if (r->openFlags & 1) {
        if (rel < 0 || v->readHook == nullptr || v->ioHandler == nullptr) {
            return false;
        }
        AimHandler(v, s);
        return v->readHook(v->ioHandler, r->buffer, rel, &r->length);
    }
    int type = 1;
    // A range must lie inside the validated data, else bytes past it
    // would pass unchecked.
    bool ok = rel >= 0 && static_cast<uint64_t>(rel) <= s->dataSize &&
              r->length <= s->dataSize - static_cast<uint64_t>(rel);
    if (ok && r->length > 0) {
        ok = ValidateRead(v, s, static_cast<uint8_t*>(r->buffer), static_cast<uint64_t>(rel), r->length, &type);
    }
    if (!ok) {
        RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - InitializeMD5Buffer fail %d %lld", "ValidateRead", type,
                           static_cast<long long>(rel));
        if (!s->writing && !s->tableDirty) {
            s->table.clear();  // read again next time
        }
        return false;
    }
    return true;
}

// The open chunk (writing): the chunk that ends at the written end, whose
// bytes so far are in `open` and whose entry is set once it is full or at
// Close, so that a file written in small pieces hashes every chunk once.
// ForgetOpenChunk is the one place that ends it.
void ForgetOpenChunk(MD5BlockState* s) { s->openValid = false; }

void StartOpenChunk(MD5BlockState* s, uint64_t i) {
    Hash::MD5Init(&s->open);
    s->openChunk = i;
    s->openValid = true;
}

bool IsOpenChunk(const MD5BlockState* s, uint64_t i) { return s->openValid && s->openChunk == i; }

// The open chunk's entry from its context (full, or at Close ending at the
// written end).
void FinishOpenChunk(MD5BlockState* s) {
    if (s->openValid && s->openChunk < s->Count()) {
        Hash::MD5Final(&s->open, s->Entry(s->openChunk));
    }
    ForgetOpenChunk(s);
}

// Entry i from the chunk's bytes; a context that held part of them is spent.
void SetEntry(MD5BlockState* s, uint64_t i, const uint8_t* bytes, uint64_t length) {
    Hash::MD5(s->Entry(i), bytes, length);
    if (IsOpenChunk(s, i)) {
        ForgetOpenChunk(s);
    }
}

// Entry i over [i * C, upTo) from the chunk's bytes as written (read back
// and checked) with the bytes of `in` (at rel, up to end) laid over them.
bool RehashChunk(ArchiveFile* v, MD5BlockState* s, uint64_t i, const uint8_t* in, uint64_t rel, uint64_t end,
                 uint64_t upTo) {
    const uint64_t c = s->chunkSize;
    const uint64_t cs = i * c;
    const uint64_t ce = cs + s->ChunkLength(i);
    const uint64_t chunkBytes = std::min<uint64_t>(c, s->dataSize);
    if (s->chunk.size() < chunkBytes) {
        s->chunk.resize(chunkBytes);
    }
    uint8_t* chunk = s->chunk.data();
    std::memset(chunk, 0, chunkBytes);
    if (s->writtenEnd > cs) {
        const uint64_t existing = std::min(ce, s->writtenEnd) - cs;
        bool replaced = false;
        if (!RawRead(v, s, chunk, cs, existing) ||
            !ValidateBlock(v, s, chunk, i, static_cast<uint32_t>(existing), &replaced)) {
            return false;
        }
    }
    const uint64_t a = std::max(cs, rel);
    const uint64_t b = std::min(ce, end);
    if (b > a) {
        std::memcpy(chunk + (a - cs), in + (a - rel), b - a);
    }
    SetEntry(s, i, chunk, upTo - cs);
    return true;
}

// The entries of the chunks that [rel, rel + length) touches. Bytes that
// continue the written data at its end go through the open chunk's context;
// a chunk they cover whole is hashed from them; any other chunk is read
// back, checked and hashed with them laid over it.
bool Digest(ArchiveFile* v, MD5BlockState* s, const uint8_t* in, uint64_t rel, uint64_t length) {
    const uint64_t c = s->chunkSize;
    const uint64_t end = rel + length;
    uint64_t reach = s->writtenEnd;  // the written end as these bytes extend it
    for (uint64_t i = rel / c; i * c < end; ++i) {
        const uint64_t cs = i * c;
        const uint64_t ce = cs + s->ChunkLength(i);
        const uint64_t a = std::max(cs, rel);
        const uint64_t b = std::min(ce, end);
        if (s->writing && a == reach && (a == cs || IsOpenChunk(s, i))) {
            if (a == cs) {
                StartOpenChunk(s, i);
            }
            Hash::MD5Update(&s->open, in + (a - rel), b - a);
            if (b == cs + c) {
                FinishOpenChunk(s);
            }
        } else if (a == cs && b == ce) {
            SetEntry(s, i, in + (cs - rel), ce - cs);
        } else if (!RehashChunk(v, s, i, in, rel, end, std::min(ce, std::max(reach, b)))) {
            return false;
        }
        reach = std::max(reach, b);
    }
    return true;
}

// Digests first, then the bytes: a chunk read back for its digest is read
// as it stood before this write.
bool Place(ArchiveFile* v, MD5BlockState* s, const uint8_t* in, uint64_t rel, uint64_t length) {
    if (!Digest(v, s, in, rel, length) || !RawWrite(v, s, in, rel, length)) {
        return false;
    }
    s->writtenEnd = std::max(s->writtenEnd, rel + length);
    return true;
}

// What a write may change of the state, kept to put back when it fails, so
// that the digests go on describing the bytes as written before it: the
// sizes, the open chunk and the entries of the chunks it touches.
struct WriteUndo {
    uint64_t dataSize = 0;
    uint64_t writtenEnd = 0;
    std::size_t tableBytes = 0;
    bool tableDirty = false;
    Hash::MD5Context open{};
    uint64_t openChunk = 0;
    bool openValid = false;
    std::size_t entriesAt = 0;
    std::vector<uint8_t> entries;
};

WriteUndo KeepForUndo(const MD5BlockState* s, uint64_t from, uint64_t end) {
    WriteUndo u;
    u.dataSize = s->dataSize;
    u.writtenEnd = s->writtenEnd;
    u.tableBytes = s->table.size();
    u.tableDirty = s->tableDirty;
    u.open = s->open;
    u.openChunk = s->openChunk;
    u.openValid = s->openValid;
    u.entriesAt = std::min<std::size_t>(from / s->chunkSize * kDigestBytes, u.tableBytes);
    const std::size_t entriesEnd =
        std::min<std::size_t>(((end - 1) / s->chunkSize + 1) * kDigestBytes, u.tableBytes);
    u.entries.assign(s->table.begin() + static_cast<std::ptrdiff_t>(u.entriesAt),
                     s->table.begin() + static_cast<std::ptrdiff_t>(std::max(u.entriesAt, entriesEnd)));
    return u;
}

void Undo(MD5BlockState* s, const WriteUndo& u) {
    s->table.resize(u.tableBytes);
    std::copy(u.entries.begin(), u.entries.end(), s->table.begin() + static_cast<std::ptrdiff_t>(u.entriesAt));
    s->dataSize = u.dataSize;
    s->writtenEnd = u.writtenEnd;
    s->tableDirty = u.tableDirty;
    s->open = u.open;
    s->openChunk = u.openChunk;
    s->openValid = u.openValid;
}

bool BlockWrite(IOLayer*, IORequest* r) {
    ArchiveFile* v = r->file;
    MD5BlockState* s = StateOf(v);
    if (s == nullptr || r->offset < s->fileOffset) {
        return false;
    }
    const uint64_t rel = static_cast<uint64_t>(r->offset - s->fileOffset);
    const uint64_t length = r->length;
    const uint64_t end = rel + length;
    const auto* in = static_cast<const uint8_t*>(r->buffer);
    const uint64_t c = s->chunkSize;
    if (length == 0) {
        return true;
    }
    if (s->table.empty() && !s->writing && s->dataSize > 0 && !LoadTable(v, s)) {
        return false;
    }
    const WriteUndo undo = KeepForUndo(s, std::min(rel, s->writtenEnd), end);
    if (end > s->dataSize) {
        s->dataSize = end;
    }
    s->table.resize(s->Count() * kDigestBytes, 0);
    s->tableDirty = true;
    // Zeros fill a gap behind the written end, in pieces of a chunk at most;
    // then the bytes themselves.
    bool ok = true;
    if (rel > s->writtenEnd) {
        const std::vector<uint8_t> zeros(std::min<uint64_t>(c, rel - s->writtenEnd), 0);
        while (ok && s->writtenEnd < rel) {
            const uint64_t at = s->writtenEnd;
            ok = Place(v, s, zeros.data(), at, std::min<uint64_t>(zeros.size(), rel - at));
        }
    }
    ok = ok && Place(v, s, in, rel, length);
    if (!ok) {
        Undo(s, undo);
    }
    return ok;
}

bool WriteTable(ArchiveFile* v, MD5BlockState* s) {
    FinishOpenChunk(s);
    if (!s->tableDirty || s->table.empty()) {
        return true;
    }
    const uint64_t end = s->writing ? s->writtenEnd : s->dataSize;
    const uint64_t count = (end + s->chunkSize - 1) / s->chunkSize;
    s->tableDirty = false;
    return RawWrite(v, s, s->table.data(), end, std::min<uint64_t>(count * kDigestBytes, s->table.size()));
}

bool BlockClose(IOLayer*, IORequest* r) {
    ArchiveFile* v = r->file;
    bool ok = true;
    if (MD5BlockState* s = StateOf(v)) {
        ok = WriteTable(v, s);
        delete s;
        v->md5BlockState = nullptr;
    }
    delete v->ioHandler;
    v->ioHandler = nullptr;
    ReleaseFileErrorHandler(v->errorHandler);
    v->errorHandler = nullptr;
    return ok;
}

bool BlockSpan(IOLayer*, IORequest* r) {
    MD5BlockState* s = StateOf(r->file);
    if (s == nullptr) {
        return false;
    }
    const uint64_t c = s->chunkSize;
    const int64_t rel = std::max<int64_t>(0, r->offset - s->fileOffset);
    const uint64_t start = static_cast<uint64_t>(rel) / c * c;
    uint64_t end = (static_cast<uint64_t>(rel) + r->length + c - 1) / c * c;
    end = std::max(start, std::min(end, s->dataSize));
    r->offset = s->fileOffset + static_cast<int64_t>(start);
    r->length = static_cast<uint32_t>(std::min<uint64_t>(end - start, UINT32_MAX));
    return true;
}

IOLayerTable MakeTable() {
    IOLayerTable t{0x4000, {}};
    t.ops[SlotOf(IO_OPEN)] = BlockOpen;
    t.ops[SlotOf(IO_CLOSE)] = BlockClose;
    t.ops[SlotOf(IO_READ)] = BlockRead;
    t.ops[SlotOf(IO_WRITE)] = BlockWrite;
    t.ops[SlotOf(IO_GET_PHYSICAL_SPAN)] = BlockSpan;
    return t;
}

}  // namespace

const IOLayerTable& MD5BlockLayerTable() {
    static const IOLayerTable table = MakeTable();
    return table;
}

bool SetBlockValidationOffset(ArchiveFile* validation, int64_t fileOffset) {
    MD5BlockState* s = validation != nullptr ? StateOf(validation) : nullptr;
    if (s == nullptr) {
        return false;
    }
    s->fileOffset = fileOffset;
    return true;
}

bool WriteBlockValidationTable(ArchiveFile* validation) {
    MD5BlockState* s = validation != nullptr ? StateOf(validation) : nullptr;
    return s == nullptr || WriteTable(validation, s);
}

bool RestartBlockValidation(ArchiveFile* validation, uint64_t dataSize) {
    MD5BlockState* s = validation != nullptr ? StateOf(validation) : nullptr;
    if (s == nullptr) {
        return false;
    }
    // As for a new file: nothing of the old bytes is read back or kept.
    s->dataSize = dataSize;
    s->writing = true;
    s->writtenEnd = 0;
    s->table.assign(s->Count() * kDigestBytes, 0);
    s->tableDirty = false;
    ForgetOpenChunk(s);
    return true;
}

}  // namespace Vellio
}  // namespace Valdrex
