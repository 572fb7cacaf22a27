/*
 * Follows a file's bytes through Feed, which extends the running sums only with the bytes that
 * come next in order and acts when the target size is reached. ChecksumOpen picks the mode and
 * target and creates the per-file ChecksumState; reads and writes go to the layers below first and
 * are then fed, and ChecksumClose deletes the state. A completed hash ends in FinishVerify, which
 * can fail the read, or in FinishStore, which records the sums. Progress lists and block entries
 * belong to the archive and are touched under its mutex.
 */
#include "archive/verify/checksum_layer.h"

#include "archive/delta/delta_state.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/archive_settings.h"
#include "archive/handle/vellio_archive.h"
#include "archive/io/archive_file.h"
#include "archive/table/archive_tables.h"
#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "core/string/format.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace Valdrex {
namespace Vellio {

namespace {

// Both the size of the fill buffer and the gap that is filled whatever the file's size.
constexpr uint32_t kCatchUpPiece = 1024;
constexpr std::size_t kReportBytes = 4096;

std::atomic<MD5MismatchHook> g_mismatchHook{nullptr};
std::atomic<bool> g_streamingInitialized{false};

enum class Mode { None, Verify, StoreBoth, StoreCRC, StoreMD5 };

// The sums cover exactly the bytes from 0 up to processed. A target of 0 means that Feed takes
// nothing.
struct ChecksumState {
    uint32_t crc = 0;
    Hash::MD5Context md5{};
    uint64_t processed = 0;
    uint64_t target = 0;
    Mode mode = Mode::None;
};

ChecksumState* StateOf(const ArchiveFile* f) { return static_cast<ChecksumState*>(f->checksumState); }

bool SignatureChecksOn() {
    std::lock_guard<Lock::RMutex> lock(GetSettingsMutex());
    return GetArchiveSettings().checksumVerify != 0;
}

void Restart(ChecksumState* s) {
    s->crc = 0;
    Hash::MD5Init(&s->md5);
    s->processed = 0;
}

// A line that would bring the report to 4096 bytes or more is left out whole, never cut.
void AppendLine(std::string* report, const char* text) {
    if (report->size() + std::strlen(text) + 1 < kReportBytes) {
        *report += text;
        *report += "\n";
    }
}

void AppendArchiveName(std::string* report, const ArchiveFile* f) {
    if (f->archive == nullptr) {
        AppendLine(report, "<<Direct File>>");
        return;
    }
    std::string name;
    if (f->ownerHandle != 0) {
        // The name is copied while the reference is held, and each successful GetArchivePtr is
        // paired with a release. When the handle yields no archive, the file's own archive names
        // the line.
        if (VellioArchive* owner = GetArchivePtr(f->ownerHandle, true)) {
            name = owner->name;
            ReleaseArchivePtr(owner);
        }
    }
    if (name.empty()) {
        name = f->archive->name;
    }
    AppendLine(report, name.empty() ? "<<Direct File>>" : name.c_str());
}

std::string MismatchReport(const ArchiveFile* f, const uint8_t computed[16], uint64_t target) {
    char hex[33];
    Hex::FromDigest(computed, hex, sizeof hex);
    char line[96];
    // At most 32 hex digits, 20 characters of size, the flag, two spaces and a newline: 56
    // characters and the terminator, well within 96.
    String::Printf(line, sizeof line, "%s %lld %d\n", hex, static_cast<long long>(target),
                   g_streamingInitialized.load() ? 1 : 0);
    std::string report = line;
    // Walks from the patched file down to its base. A level that is marked as a delta but has no
    // base file ends the chain and is reported as broken.
    for (const ArchiveFile* level = f; level != nullptr; level = DeltaBaseFile(level)) {
        AppendArchiveName(&report, level);
        if (level->entry.deltaFlag != 0 && DeltaBaseFile(level) == nullptr) {
            AppendLine(&report, "<<Broken Delta File Found>>");
        }
    }
    return report;
}

// Store: the sums go into the file's entry and the archive's block entry.
bool FinishStore(ArchiveFile* f, ChecksumState* s) {
    const bool crc = s->mode == Mode::StoreBoth || s->mode == Mode::StoreCRC;
    const bool md5 = s->mode == Mode::StoreBoth || s->mode == Mode::StoreMD5;
    if (crc) {
        f->entry.crc32 = s->crc;
    }
    if (md5) {
        // MD5Final finishes the context it is given, so it works on a copy and the running one
        // stays usable.
        Hash::MD5Context copy = s->md5;
        Hash::MD5Final(&copy, f->entry.md5);
    }
    if (VellioArchive* archive = f->archive) {
        std::lock_guard<Lock::RMutex> lock(archive->mutex);
        // The file's entry is already set; without an archive the sums stay there only.
        if (crc) {
            SetBlockCRC32(archive, f->blockIndex, f->entry.crc32);
        }
        if (md5) {
            SetBlockMD5(archive, f->blockIndex, f->entry.md5);
        }
    }
    return true;
}

// `earlier`: bytes had been hashed before the piece that completed the hash.
bool FinishVerify(ArchiveFile* f, ChecksumState* s, bool earlier) {
    uint8_t computed[16];
    Hash::MD5Context copy = s->md5;
    Hash::MD5Final(&copy, computed);
    // The flag is cleared in the open file's entry and in the archive's block entry; ChooseMode
    // looks at it on the next open.
    if (std::memcmp(computed, f->entry.md5, 16) == 0) {
        // Verified once: later opens of the file skip the check.
        f->entry.signatureFlag = 0;
        if (VellioArchive* archive = f->archive) {
            std::lock_guard<Lock::RMutex> lock(archive->mutex);
            SetBlockSignatureFlag(archive, f->blockIndex, 0);
        }
        return true;
    }
    // A file whose bytes came in a single piece and that is not marked repaired fails quietly the
    // first time. With earlier pieces the caller already holds bytes that a fresh start could not
    // take back, so the mismatch is reported.
    if (f->repaired != 0 || earlier) {
        if (MD5MismatchHook hook = g_mismatchHook.load()) {
            const std::string report = MismatchReport(f, computed, s->target);
            hook(f->name.c_str(), report.c_str());
        }
        return false;
    }
    // One piece that failed: start afresh, so a repaired re-read verifies.
    Restart(s);
    return false;
}

bool Feed(ArchiveFile* f, ChecksumState* s, const uint8_t* data, int64_t offset, uint32_t length) {
    if (s->mode == Mode::None || offset < 0) {
        return true;
    }
    const uint64_t start = static_cast<uint64_t>(offset);
    const uint64_t end = start + length;
    // A piece behind a gap, one already hashed, or any piece after completion is passed over
    // without failing the I/O.
    if (start > s->processed || end <= s->processed || s->processed >= s->target) {
        return true;
    }
    const uint64_t stop = std::min(end, s->target);
    // With 1000 bytes processed, a target of 1200 and a piece covering 800 to 1500, hashing starts
    // 200 bytes into the piece and takes 200 bytes, which completes the file.
    const uint8_t* part = data + (s->processed - start);
    const uint32_t n = static_cast<uint32_t>(stop - s->processed);
    const bool earlier = s->processed > 0;
    if (s->mode == Mode::StoreBoth || s->mode == Mode::StoreCRC) {
        s->crc = static_cast<uint32_t>(crc32(s->crc, part, n));
    }
    // Verify needs the MD5 alone, so only the store modes compute a CRC32.
    if (s->mode != Mode::StoreCRC) {
        Hash::MD5Update(&s->md5, part, n);
    }
    if (s->processed + n == s->target) {
        const bool ok = s->mode == Mode::Verify ? FinishVerify(f, s, earlier) : FinishStore(f, s);
        // Returns before processed is advanced, so the 0 set by Restart stands and a re-read from
        // the start is hashed anew.
        if (!ok) {
            return false;
        }
    }
    s->processed += n;
    return true;
}

void SaveProgress(ArchiveFile* f, const ChecksumState* s) {
    VellioArchive* archive = f->archive;
    if (archive == nullptr) {
        return;
    }
    ChecksumProgress p;
    p.blockIndex = f->blockIndex;
    p.processed = s->processed;
    p.md5 = s->md5;
    p.crc32 = s->crc;
    std::lock_guard<Lock::RMutex> lock(archive->mutex);
    archive->checksumProgress.push_back(p);
}

// The newest record of the block wins and is taken out of the list, so no second open continues
// from it.
void ResumeProgress(ArchiveFile* f, ChecksumState* s) {
    VellioArchive* archive = f->archive;
    if (archive == nullptr) {
        return;
    }
    std::lock_guard<Lock::RMutex> lock(archive->mutex);
    auto& list = archive->checksumProgress;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->blockIndex == f->blockIndex) {
            s->processed = it->processed;
            s->md5 = it->md5;
            s->crc = it->crc32;
            // A reverse iterator's base lies one element behind the one it names, hence the step
            // before converting. The erase invalidates the loop's iterators, so the function
            // returns at once.
            list.erase(std::next(it).base());
            return;
        }
    }
}

// Verifying comes before storing, and a signed file opened for writing falls through to the
// archive's flags: 0x5 gives both sums, 0x4 the MD5 alone. Without an archive there is nothing to
// store.
Mode ChooseMode(const ArchiveFile* f, uint32_t openFlags) {
    if (f->entry.signatureFlag != 0 && SignatureChecksOn() && !(openFlags & FILE_OPEN_WRITE)) {
        return Mode::Verify;
    }
    const int32_t sums = f->archive != nullptr ? f->archive->checksumFlags : 0;
    if ((sums & 0x1) && (sums & 0x4)) {
        return Mode::StoreBoth;
    }
    if (sums & 0x1) {
        return Mode::StoreCRC;
    }
    if (sums & 0x4) {
        return Mode::StoreMD5;
    }
    return Mode::None;
}

bool ChecksumOpen(IOLayer* self, IORequest* r) {
    ArchiveFile* f = r->file;
    const bool fromEntry = r->blockEntry != nullptr;
    uint64_t target = fromEntry ? r->blockEntry->fileSize : f->entry.fileSize;
    if (!PassDown(self, r)) {
        return false;
    }
    if (!fromEntry && target == 0) {
        IORequest size;
        size.code = IO_GET_SIZE;
        size.file = f;
        // No GetSize of our own: our record's slot holds the next lower one.
        if (CallLayer(self, &size) && size.offset > 0) {
            target = static_cast<uint64_t>(size.offset);
        }
    }
    // Created only after the layers below have opened, so a failed open leaves no state behind.
    auto* s = new ChecksumState;
    Hash::MD5Init(&s->md5);
    s->target = target;
    s->mode = ChooseMode(f, r->openFlags);
    f->checksumState = s;
    if (s->mode == Mode::Verify) {
        if (VellioArchive* archive = f->archive) {
            FileSignatureMap::Value signature{};
            std::string lowered = f->name;
            // Signatures are looked up by the lower-cased name, on a copy so that the file keeps
            // its own spelling.
            LowerCaseInPlace(&lowered[0]);
            bool found;
            {
                std::lock_guard<Lock::RMutex> lock(archive->mutex);
                found = archive->fileSignatures.Get(lowered.c_str(), &signature);
            }
            if (found) {
                // Replaces the MD5 in this open file's entry only; the archive's block entry is
                // not changed here.
                std::memcpy(f->entry.md5, signature.data(), 16);
            }
        }
        ResumeProgress(f, s);
    }
    return true;
}

bool ChecksumClose(IOLayer* self, IORequest* r) {
    ArchiveFile* f = r->file;
    if (ChecksumState* s = StateOf(f)) {
        // Only a verify stopped partway is worth keeping: at 0 nothing is hashed and at the target
        // it is finished. Unfinished store sums are dropped.
        if (s->mode == Mode::Verify && s->processed > 0 && s->processed < s->target) {
            SaveProgress(f, s);
        }
        delete s;
        f->checksumState = nullptr;
    }
    return PassDown(self, r);
}

bool ChecksumRead(IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) {
        return false;
    }
    ArchiveFile* f = r->file;
    ChecksumState* s = StateOf(f);
    if (s == nullptr || s->mode == Mode::None) {
        return true;
    }
    if (r->offset > 0 && static_cast<uint64_t>(r->offset) > s->processed && s->processed < s->target) {
        const uint64_t gap = static_cast<uint64_t>(r->offset) - s->processed;
        // For a target of 50000 the tenth is 5000: a gap of 3000 is read in pieces of 1024, 1024
        // and 952, while one of 6000 is left and Feed then passes over the caller's bytes.
        if (gap <= kCatchUpPiece || gap <= s->target / 10) {
            uint8_t piece[kCatchUpPiece];
            while (s->processed < static_cast<uint64_t>(r->offset)) {
                const uint64_t at = s->processed;
                IORequest fill;
                fill.code = IO_READ;
                fill.file = f;
                fill.buffer = piece;
                fill.offset = static_cast<int64_t>(at);
                fill.length = static_cast<uint32_t>(std::min<uint64_t>(kCatchUpPiece, r->offset - at));
                // Goes below this layer, so the fill is not hashed twice. The caller's bytes are
                // already in its buffer, yet a failed fill fails the whole read.
                if (!PassDown(self, &fill) || fill.length == 0) {
                    return false;
                }
                if (!Feed(f, s, piece, fill.offset, fill.length)) {
                    return false;
                }
                // When the read offset lies beyond the target, processed stops at the target and
                // Feed takes nothing more, so the loop must not wait for it to move.
                if (s->processed == at) {
                    break;  // the hash was reset by a failed finish
                }
            }
        }
    }
    return Feed(f, s, static_cast<const uint8_t*>(r->buffer), r->offset, r->length);
}

// Bytes are hashed only after the layers below took them. Unlike in a read, a gap is not filled,
// so a write behind one adds nothing to the sums.
bool ChecksumWrite(IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) {
        return false;
    }
    ChecksumState* s = StateOf(r->file);
    return s == nullptr || Feed(r->file, s, static_cast<const uint8_t*>(r->buffer), r->offset, r->length);
}

bool ChecksumSetSize(IOLayer* self, IORequest* r) {
    if (!PassDown(self, r)) {
        return false;
    }
    if (ChecksumState* s = StateOf(r->file)) {
        // Moves only the point of completion; bytes hashed so far stay counted. A negative size
        // becomes 0.
        s->target = static_cast<uint64_t>(std::max<int64_t>(r->offset, 0));
    }
    return true;
}

IOLayerTable MakeTable() {
    IOLayerTable t{0x8, {}};
    t.ops[SlotOf(IO_OPEN)] = ChecksumOpen;
    t.ops[SlotOf(IO_CLOSE)] = ChecksumClose;
    t.ops[SlotOf(IO_READ)] = ChecksumRead;
    t.ops[SlotOf(IO_WRITE)] = ChecksumWrite;
    t.ops[SlotOf(IO_SET_SIZE)] = ChecksumSetSize;
    return t;
}

}  // namespace

const IOLayerTable& ChecksumLayerTable() {
    static const IOLayerTable table = MakeTable();
    return table;
}

// The hook and the flag are atomics, so they can be set from another thread while files are being
// read.
void SetMD5MismatchHook(MD5MismatchHook hook) { g_mismatchHook.store(hook); }
void SetStreamingInitializedFlag(bool on) { g_streamingInitialized.store(on); }
bool IsStreamingInitializedFlag() { return g_streamingInitialized.load(); }

}  // namespace Vellio
}  // namespace Valdrex

void VFileSetMD5MismatchHook(Valdrex::Vellio::MD5MismatchHook hook) { Valdrex::Vellio::SetMD5MismatchHook(hook); }
