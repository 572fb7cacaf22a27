/*
 * Reads archived files from the data file that holds them, either byte for byte or by deciphering,
 * checking and decompressing sectors. Offsets given to a handler count from the start of the
 * file's stored data, and the handler adds its base offset before it sends a request to the
 * source. For sector files the tables must be loaded before sectors are read; a mutex guards that
 * load, and the read hook is switched afterwards. A read then goes through whole sectors decoded
 * straight into the caller's buffer, with partial ones passing through a cache of one sector.
 * Failures are logged and, depending on whether the source is streamed, offered to the owner's
 * error handler or returned to the caller.
 */
#include "archive/read/io_handler.h"

#include "archive/compress/pkware_explode.h"
#include "archive/compress/vcomp.h"
#include "archive/crypt/file_key.h"
#include "archive/crypt/table_cipher.h"
#include "archive/handle/vellio_archive.h"
#include "archive/handle/vfile_errors.h"
#include "archive/io/archive_file.h"
#include "archive/io/range_locality.h"
#include "archive/read/error_handler.h"
#include "archive/table/le_bytes.h"
#include "core/string/format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace System_Vellio {

using namespace Valdrex::Vellio;

namespace {

bool HookReadData(IOHandler* h, void* buffer, int64_t offset, uint32_t* length) {
    return h->ReadData(buffer, offset, length);
}

const BlockEntry& Entry(const ArchiveFile* f) { return f->entry; }

// The format must take exactly four unsigned long long values, so callers with fewer pad with 0;
// the text is built first and then placed before the entry's fields.
void RecordEntryError(int32_t code, const char* what, const ArchiveFile* f, const char* format, uint64_t a,
                      uint64_t b, uint64_t c, uint64_t d) {
    const BlockEntry& e = Entry(f);
    char detail[256];
    Valdrex::String::PrintfArray(detail, format, static_cast<unsigned long long>(a),
                                 static_cast<unsigned long long>(b), static_cast<unsigned long long>(c),
                                 static_cast<unsigned long long>(d));
    RecordArchiveError(code, "%s - %s entry: %lld %llu %llu %u %d", what, detail,
                       static_cast<long long>(e.position), static_cast<unsigned long long>(e.storedSize),
                       static_cast<unsigned long long>(e.fileSize), e.flags, e.deltaFlag);
}

}  // namespace

IOHandler::IOHandler(ArchiveFile* owner, ArchiveFile* source, int64_t baseOffset)
    : m_owner(owner), m_baseOffset(baseOffset) {
    SetSource(source);
}

IOHandler::~IOHandler() { SetSource(nullptr); }

void IOHandler::SetSource(ArchiveFile* source) { AssignArchiveFile(&m_source, source); }

// A source without a core file of its own is judged by its archive's data file, since that is
// where its bytes come from.
bool IOHandler::SourceIsStreamed() const {
    if (m_source == nullptr) {
        return false;
    }
    const ArchiveFile* data = m_source;
    if (CoreFileOf(data) == nullptr && data->archive != nullptr && data->archive->DataFile() != nullptr) {
        data = data->archive->DataFile();
    }
    return IsFileStreamed(CoreFileOf(data));
}

// All or nothing: a read that succeeds but returns fewer bytes than asked counts as a failure, so
// callers may use the whole buffer after true.
bool IOHandler::ReadRaw(void* buffer, int64_t offset, uint32_t length) {
    if (m_source == nullptr) {
        return false;
    }
    IORequest request;
    request.code = IO_READ;
    request.buffer = buffer;
    request.offset = m_baseOffset + offset;
    request.length = length;
    return InvokeIO(m_source, &request) && request.length == length;
}

// Unlike ReadRaw, this passes a short count back through length and leaves it to the caller to
// judge; length is updated on failure too.
bool IOHandler::ReadData(void* buffer, int64_t offset, uint32_t* length) {
    if (m_source == nullptr) {
        return false;
    }
    IORequest request;
    request.code = IO_READ;
    request.buffer = buffer;
    request.offset = m_baseOffset + offset;
    request.length = *length;
    const bool ok = InvokeIO(m_source, &request);
    *length = request.length;
    return ok;
}

// There are no tables to load at this level, so the hook is switched right away and this runs once
// per open.
bool IOHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* length) {
    m_owner->readHook = HookReadData;
    return ReadData(buffer, offset, length);
}

// Stored and logical positions coincide here, so the span is the request cut at the file's end:
// with a size of 100, offset 90 and length 20 give length 10, and offset 120 gives offset 100 and
// length 0.
bool IOHandler::GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool) {
    const int64_t size = static_cast<int64_t>(m_owner->entry.fileSize);
    if (*offset < size) {
        *length = static_cast<uint32_t>(std::min<int64_t>(*length, size - *offset));
    } else {
        *offset = size;
        *length = 0;
    }
    return true;
}

bool IOHandler::WriteData(const void* buffer, int64_t offset, uint32_t length) {
    if (m_source == nullptr) {
        return false;
    }
    IORequest request;
    request.code = IO_WRITE;
    // The request type uses one buffer pointer for reads and writes, hence the cast; the code
    // below still asks for a write.
    request.buffer = const_cast<void*>(buffer);
    request.offset = m_baseOffset + offset;
    request.length = length;
    return InvokeIO(m_source, &request);
}

bool IOHandler::Flush() { return true; }

uint32_t IOHandler::ClampReadLength(uint32_t length, ArchiveFile* file, int64_t offset) {
    // The difference is signed so that an offset past the end gives a negative rest and a length
    // of 0 instead of a huge count. With a size of 1000, offset 900 and length 200 yield 100.
    const int64_t left = static_cast<int64_t>(file->entry.fileSize) - offset;
    return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(length, left));
}

void IOHandler::ResetBaseOffset() { m_baseOffset = static_cast<int64_t>(m_owner->entry.position); }
bool IOHandler::PrepareSize() { return true; }
void IOHandler::SetTargetSize(int64_t) {}

// Streamed sources return the failure at once, leaving it to the layer above, which passes it to
// the owner's read error handler. For other sources the handler gets the caller's buffer and its
// answer becomes the result.
bool VellioReadHandler::ReadData(void* buffer, int64_t offset, uint32_t* length) {
    if (ReadRaw(buffer, offset, *length)) {
        return true;
    }
    RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "%s - PerformRead error %lld %d", "ReadData",
                       static_cast<long long>(offset), static_cast<int>(*length));
    if (SourceIsStreamed()) {
        return false;
    }
    return m_owner->errorHandler != nullptr &&
           m_owner->errorHandler->HandleNonStreamableFileError(m_owner, buffer, offset, *length);
}

bool VellioReadHandler::WriteData(const void*, int64_t, uint32_t) { return false; }

// The limit is the stored size because these bytes are handed out undecoded: a raw open of a file
// stored in 300 bytes with a size of 1000 ends at 300.
uint32_t VellioReadHandler::ClampReadLength(uint32_t length, ArchiveFile* file, int64_t offset) {
    const int64_t left = static_cast<int64_t>(file->entry.storedSize) - offset;
    return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(length, left));
}

SectorReadHandler::SectorReadHandler(ArchiveFile* owner, ArchiveFile* source, int64_t baseOffset,
                                     uint32_t sectorSize)
    : VellioReadHandler(owner, source, baseOffset), m_sectorSize(sectorSize == 0 ? kDefaultSectorSize : sectorSize) {
    const BlockEntry& e = owner->entry;
    m_encrypted = (e.flags & BLOCK_FLAG_ENCRYPTION_MASK) != 0;
    if (m_encrypted) {
        // The key is derived once here, from the name, position, size and flags as they stand, so
        // the owner's name and entry must be filled in before the handler is built.
        const uint64_t headerOffset = owner->archive != nullptr ? owner->archive->headerOffset : 0;
        m_fileKey = FileKey(owner->name.c_str(), e.flags, e.position, headerOffset, e.fileSize);
    }
    // A single unit is treated as one sector that covers the file. Its table is made up as start 0
    // and end storedSize, and the sector size becomes the file size, so every offset in the file
    // maps to sector 0 and nothing needs loading.
    if (e.flags & BLOCK_FLAG_SINGLE_UNIT) {
        m_singleUnit = true;
        m_sectorCount = 1;
        m_table = {0, static_cast<uint32_t>(std::min<uint64_t>(e.storedSize, 0xFFFFFFFFu))};
        m_sectorSize = static_cast<uint32_t>(std::min<uint64_t>(e.fileSize, 0xFFFFFFFFu));
        m_loaded = true;
    } else {
        // A file of size 0 has no sectors (and nothing to read).
        m_sectorCount = e.fileSize == 0 ? 0 : static_cast<uint32_t>(
            std::min<uint64_t>((e.fileSize - 1) / m_sectorSize + 1, 0xFFFFFFFFu));
    }
}

// Gives the decoded length of a sector, full for all but the last: with 10000 bytes in sectors of
// 4096, sector 2 has 10000 - 8192 = 1808. The index must be below the sector count, or the
// subtraction would wrap.
uint32_t SectorReadHandler::SectorBytes(uint32_t index) const {
    if (index + 1 < m_sectorCount) {
        return m_sectorSize;
    }
    const uint64_t rest = m_owner->entry.fileSize - static_cast<uint64_t>(index) * m_sectorSize;
    return static_cast<uint32_t>(std::min<uint64_t>(rest, m_sectorSize));
}

bool SectorReadHandler::WriteData(const void*, int64_t, uint32_t) { return false; }

// The direct base class limits reads to the stored size; decoded sectors are measured in file
// size, so the rule of IOHandler is restored.
uint32_t SectorReadHandler::ClampReadLength(uint32_t length, ArchiveFile* file, int64_t offset) {
    return IOHandler::ClampReadLength(length, file, offset);
}

bool SectorReadHandler::StoredFileInsideArchive() const {
    const BlockEntry& e = m_owner->entry;
    VellioArchive* archive = m_owner->archive;
    const uint64_t end = archive != nullptr ? StoredDataEnd(archive) : 0;
    if (end != 0) {
        // The position is compared first so that end minus position cannot wrap, and the stored
        // size is then compared with the room left instead of being added to the position.
        if (e.position > end || e.storedSize > end - e.position) {
            RecordEntryError(VFILE_ERROR_FILE_IO_ERROR, "ValidateSectorTable", m_owner,
                             "stored file past the archive end %llu %llu %llu %llu", e.position, e.storedSize,
                             archive->archiveEnd, archive->headerOffset);
            return false;
        }
        return true;
    }
    // No archive size to go by (an old header may say 0): the stored bytes
    // must at least lie inside the file that holds them.
    IORequest size;
    size.code = IO_GET_SIZE;
    if (m_source == nullptr || !InvokeIO(m_source, &size) || size.offset < m_baseOffset ||
        e.storedSize > static_cast<uint64_t>(size.offset - m_baseOffset)) {
        RecordEntryError(VFILE_ERROR_FILE_IO_ERROR, "ValidateSectorTable", m_owner,
                         "stored file past the end of its file %llu %llu %llu %llu", e.position, e.storedSize,
                         static_cast<uint64_t>(m_baseOffset), static_cast<uint64_t>(size.offset));
        return false;
    }
    return true;
}

// The table holds the n + 1 boundaries of n sectors and one more word, the end of the checksum
// table: 3 sectors take 5 words or 20 bytes, and 16 bytes in the old form. Sizes are checked
// before memory is reserved, and the offsets before a sector is read through them.
bool SectorReadHandler::InitializeSectorTable() {
    const BlockEntry& e = m_owner->entry;
    const uint32_t n = m_sectorCount;
    const uint64_t stored = e.storedSize;
    const uint64_t fullBytes = 4ull * n + 8;
    // The stored file lies inside the archive, and the table inside the
    // stored file (an old table has one word less).
    if (!StoredFileInsideArchive()) {
        return false;
    }
    // The limit keeps 4 * n + 8 within 32 bits: 0x3FFFFFFD sectors give 0xFFFFFFFC bytes. The
    // second test wants room for at least the old, shorter table.
    if (n > 0x3FFFFFFDu || 4ull * n + 4 > stored) {
        RecordEntryError(VFILE_ERROR_FILE_IO_ERROR, "ValidateSectorTable", m_owner,
                         "table of %llu sectors larger than the stored file %llu %llu %llu", n, stored, 0, 0);
        return false;
    }
    // A stored file too small for the extra word is read to its end. With 3 sectors and 18 stored
    // bytes, 18 are read, 4 whole words are taken from them and the fifth is filled in below.
    const uint32_t readBytes = static_cast<uint32_t>(std::min<uint64_t>(fullBytes, stored));
    m_table.assign(n + 2, 0);
    std::vector<uint8_t> raw(readBytes);
    if (!ReadRaw(raw.data(), 0, readBytes)) {
        const bool streamed = SourceIsStreamed();
        RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "%s - fail to read sector table of size:%u, streaming:%d",
                           "InitializeSectorTable", readBytes, streamed ? 1 : 0);
        // The error handler is asked only for a streamed source. If it answers true, loading goes
        // on with what raw holds by then, and the checks below still apply.
        if (!streamed || m_owner->errorHandler == nullptr ||
            !m_owner->errorHandler->HandleInitSectorTableError(m_owner, raw.data(), 0, readBytes)) {
            return false;
        }
    }
    // Sector i is deciphered with the file key plus i, so the table in front of sector 0 takes the
    // key minus 1. This must happen before the words are read out.
    if (m_encrypted) {
        DecipherBlock(raw.data(), raw.size(), m_fileKey - 1);
    }
    for (uint32_t i = 0; i < readBytes / 4; ++i) {
        m_table[i] = Le::Get32(raw.data() + 4 * i);
    }
    if (readBytes < fullBytes) {
        m_table[n + 1] = m_table[n];  // an old table: no checksum table
    }
    // Each boundary must lie above the one before and within the stored size. Later code relies on
    // this when it subtracts neighbours without a check for wrapping. The word at n + 1 is left to
    // the checksum loader.
    for (uint32_t i = 1; i <= n; ++i) {
        if (m_table[i] <= m_table[i - 1] || m_table[i] > stored) {
            RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
                               "ValidateSectorTable", i, m_table[i], m_table[i - 1], static_cast<long long>(e.position),
                               static_cast<unsigned long long>(stored), static_cast<unsigned long long>(e.fileSize),
                               e.flags, e.deltaFlag);
            return false;
        }
    }
    // The first sector may not begin inside the table itself; with 3 sectors its offset must be at
    // least 16.
    if (n > 0 && m_table[0] < 4ull * n + 4) {
        RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
                           "ValidateSectorTable", 0u, m_table[0], 0u, static_cast<long long>(e.position),
                           static_cast<unsigned long long>(stored), static_cast<unsigned long long>(e.fileSize),
                           e.flags, e.deltaFlag);
        return false;
    }
    return true;
}

// Having no checksums is a success, and m_checksums then stays empty, which turns the comparison
// in ProcessSector off. When loading fails, the error handler may accept the same state by
// answering true.
bool SectorReadHandler::InitializeChecksumTable() {
    const uint32_t n = m_sectorCount;
    // The first sector's offset tells whether the extra word is part of the table. With 3 sectors,
    // a first offset of 16 leaves 0 bytes after the boundaries, so the fifth word read was sector
    // data and is ignored; 20 leaves the 4 bytes it needs. Equal last words mean an empty checksum
    // table.
    if (n == 0 || static_cast<uint32_t>(m_table[0] - 4 * n - 4) < 4 || m_table[n + 1] == m_table[n]) {
        return true;
    }
    const uint32_t length = m_table[n + 1] - m_table[n];
    bool ok = true;
    std::vector<uint8_t> packed;
    // The order test comes first because length has wrapped if the end lies below the start. The
    // cap of 4 * n also guarantees that the packed bytes fit the buffer reserved next.
    if (m_table[n + 1] < m_table[n] || m_table[n + 1] > m_owner->entry.storedSize || length > 4ull * n) {
        RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "%s - fail to validate checksum %u %u",
                           "InitializeChecksumTable", length, 4 * n);
        ok = false;
    }
    if (ok) {
        // Sized for the unpacked result, one word per sector, because the same buffer serves as
        // input and output of the decompression.
        packed.assign(4ull * n, 0);
        if (!ReadRaw(packed.data(), m_table[n], length)) {
            RecordArchiveError(VFILE_ERROR_FILE_IO_ERROR, "%s - fail to read checksum %u %u",
                               "InitializeChecksumTable", m_table[n], length);
            ok = false;
        }
    }
    if (ok) {
        uint32_t out = 4 * n;
        if (!System_VComp::Decompress(packed.data(), &out, packed.data(), length) || out != 4 * n) {
            RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - fail to decompress checksum %u",
                               "InitializeChecksumTable", length);
            ok = false;
        }
    }
    if (!ok) {
        return m_owner->errorHandler != nullptr && m_owner->errorHandler->HandleReadChecksumError(m_owner);
    }
    m_checksums.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        m_checksums[i] = Le::Get32(packed.data() + 4 * i);
    }
    return true;
}

// The lock lets one caller load while others wait and then find m_loaded set. With onlyIfLocal,
// each range is checked for presence before it is read, and false means that something is not
// there yet; a later call starts again from the beginning.
bool SectorReadHandler::LoadTables(bool onlyIfLocal) {
    std::lock_guard<Valdrex::Lock::RMutex> lock(m_tableMutex);
    if (m_loaded) {
        return true;
    }
    const VellioArchive* archive = m_owner->archive;
    const uint32_t chunk = archive != nullptr ? archive->Md5ChunkSize() : 0;
    const ArchiveFile* data = m_source;
    Valdrex::File::FileHandle* core = CoreFileOf(data);
    // Presence is asked in the core file's positions: the data file's own
    // base (the archive's start in its file) plus the file's offset.
    const uint64_t base = static_cast<uint64_t>(m_baseOffset) + (data != nullptr ? data->baseOffset : 0);
    if (onlyIfLocal && m_sectorCount > 0) {
        // This equals 4 * n + 8, the full table, so 3 sectors ask for 20 bytes.
        const uint64_t tableBytes = 4ull * (m_sectorCount - 1) + 12;
        if (!IsFileRangePresent(core, base, tableBytes)) {
            return false;
        }
        // The MD5s start right behind the stored data, 16 bytes for each chunk. The table sits at
        // the front, so the first MD5s cover it, with the count rounded up to whole chunks.
        if (chunk > 0 && !IsFileRangePresent(core, base + m_owner->entry.storedSize,
                                             16ull * ((tableBytes + chunk - 1) / chunk))) {
            return false;
        }
    }
    if (m_sectorCount > 0 && !InitializeSectorTable()) {
        return false;
    }
    // The place of the checksum table is known only once the sector table is in, so its presence
    // is a second question, asked before InitializeChecksumTable reads it.
    if (onlyIfLocal && m_sectorCount > 0 && m_table[m_sectorCount + 1] > m_table[m_sectorCount]) {
        const uint64_t length = m_table[m_sectorCount + 1] - m_table[m_sectorCount];
        if (!IsFileRangePresent(core, base + m_table[m_sectorCount], length)) {
            return false;
        }
        if (chunk > 0) {
            // The MD5s of every chunk the range touches: one more than its
            // length alone needs when it straddles a chunk boundary.
            const uint64_t firstChunk = m_table[m_sectorCount] / chunk;
            // With chunks of 1000, a range from 900 of length 200 gives first chunk 0 and end
            // chunk 2099 / 1000 = 2, so two MD5s are needed although 200 bytes would fit in one
            // chunk.
            const uint64_t endChunk = (m_table[m_sectorCount] + length + chunk - 1) / chunk;
            if (!IsFileRangePresent(core, base + m_owner->entry.storedSize + 16ull * firstChunk,
                                    16ull * (endChunk - firstChunk))) {
                return false;
            }
        }
    }
    if (!InitializeChecksumTable()) {
        return false;
    }
    // Set after both tables are usable. A failure above leaves the flag and the hook as they were,
    // so the next read tries to load again.
    m_loaded = true;
    m_owner->readHook = HookReadData;
    return true;
}

bool SectorReadHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* length) {
    if (!LoadTables(false) || !ReadData(buffer, offset, length)) {
        RecordArchiveError(VFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d",
                           "InitializeAndRead", static_cast<long long>(offset), static_cast<int>(*length));
        return false;
    }
    return true;
}

// The steps undo the storing in reverse: decipher, compare the checksum of the still packed bytes,
// then unpack. The input is deciphered in place and so is changed even on failure. Success
// requires exactly the expected number of bytes.
bool SectorReadHandler::ProcessSector(uint32_t index, uint8_t* in, uint32_t inLength, uint8_t* out,
                                      uint32_t expected) {
    if (m_encrypted) {
        DecipherBlock(in, inLength, m_fileKey + index);
    }
    // A stored checksum of 0 means that the sector has none and is not compared.
    if (!m_checksums.empty() && m_checksums[index] != 0) {
        // The sum starts from 0, not from adler32's usual 1, so a sector of zero bytes sums to 0.
        // That value is taken by the no-checksum mark, hence the replacement by 0xFFFFFFFF.
        uint32_t sum = static_cast<uint32_t>(adler32(0, in, inLength));
        if (sum == 0) {
            sum = 0xFFFFFFFFu;
        }
        if (sum != m_checksums[index]) {
            return false;
        }
    }
    uint32_t length = expected;
    // The second byte of the flags selects the method. For other values the length decides: a
    // sector as long as its decoded bytes was stored unpacked, a shorter one goes through explode.
    if (((m_owner->entry.flags >> 8) & 0xFF) == 0x02) {
        if (!System_VComp::Decompress(out, &length, in, inLength)) {
            return false;
        }
    } else if (inLength == expected) {
        if (out != in) {
            std::memmove(out, in, inLength);  // a stored sector read in place stays where it is
        }
    } else {
        // The input can lie in the same buffer as the output, so explode reads from a copy that
        // its own writing cannot overwrite.
        const std::vector<uint8_t> copy(in, in + inLength);
        if (!System_VComp::PkwareExplodeBuffer(out, &length, copy.data(), inLength)) {
            return false;
        }
    }
    return length == expected;
}

// Decodes a run of sectors with a single read and no second buffer for the run. The offset must be
// a sector start, the length above 0, and the range must end at a sector boundary or the file's
// end, so that out has room for the decoded bytes.
bool SectorReadHandler::ReadAndDecompressData(uint8_t* out, uint64_t offset, uint32_t length) {
    const uint32_t first = static_cast<uint32_t>(offset / m_sectorSize);
    const uint32_t last = static_cast<uint32_t>((offset + length - 1) / m_sectorSize);
    if (last >= m_sectorCount) {
        return false;
    }
    const uint32_t storedLength = m_table[last + 1] - m_table[first];
    const uint64_t decoded = static_cast<uint64_t>(m_sectorSize) * (last - first) + SectorBytes(last);
    if (storedLength > decoded) {
        RecordEntryError(VFILE_ERROR_FILE_INVALID, "ReadAndDecompressData", m_owner,
                         "stored run longer than its bytes %llu %llu %llu %llu", offset, storedLength, decoded, 0);
        return false;
    }
    // Along with the check of the whole run, this keeps the write position from passing the read
    // position: what remains to be read is never longer than what remains to be written, so a
    // sector may overwrite its own input but not the next one's.
    for (uint32_t i = first; i <= last; ++i) {
        if (m_table[i + 1] - m_table[i] > SectorBytes(i)) {
            RecordEntryError(VFILE_ERROR_FILE_INVALID, "ReadAndDecompressData", m_owner,
                             "sector %llu stored longer than its bytes %llu %llu %llu", i,
                             m_table[i + 1] - m_table[i], SectorBytes(i), 0);
            return false;
        }
    }
    // The stored bytes go to the end of the output. Two sectors of 4096 stored in 1000 and 2000
    // bytes are read to offset 5192; the first decodes to 0 through 4095, and the second still
    // waits untouched at 6192.
    uint8_t* tail = out + (decoded - storedLength);
    if (!ReadRaw(tail, m_table[first], storedLength)) {
        RecordEntryError(VFILE_ERROR_FILE_IO_ERROR, "ReadAndDecompressData", m_owner, "PerformRead error %llu %llu %llu %llu",
                         offset, m_table[first], storedLength, decoded);
        return false;
    }
    uint8_t* write = out;
    uint8_t* read = tail;
    for (uint32_t i = first; i <= last; ++i) {
        const uint32_t inLength = m_table[i + 1] - m_table[i];
        const uint32_t expected = SectorBytes(i);
        if (!ProcessSector(i, read, inLength, write, expected)) {
            RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d",
                               "ProcessSectors", i, inLength, expected,
                               static_cast<long long>(m_owner->entry.position),
                               static_cast<unsigned long long>(m_owner->entry.storedSize),
                               static_cast<unsigned long long>(m_owner->entry.fileSize), m_owner->entry.flags,
                               m_owner->entry.deltaFlag);
            // A handler that does not take note ends the read at the first bad sector; sectors
            // decoded before it remain in the buffer.
            if (m_owner->errorHandler == nullptr || !m_owner->errorHandler->NoteBadBlock(i)) {
                return false;
            }
            // Noted: the bad sector reads as zeros, the next are still decoded
            // (every stored sector is at most as long as its bytes, so this
            // never reaches stored bytes not yet read).
            std::memset(write, 0, expected);
        }
        read += inLength;
        write += expected;
    }
    return true;
}

// Decodes the unit into m_cache, which is left for the decoders to fill, so a large size in the
// entry reserves nothing here beforehand. On failure the cache is empty. There is no checksum
// step, as a single unit has no tables to load.
bool SectorReadHandler::DecodeSingleUnit() {
    const BlockEntry& e = m_owner->entry;
    const uint32_t stored = m_table[1] - m_table[0];
    const uint32_t expected = SectorBytes(0);
    m_cache.clear();
    if (stored > expected) {
        RecordEntryError(VFILE_ERROR_FILE_INVALID, "ReadAndDecompressData", m_owner,
                         "sector %llu stored longer than its bytes %llu %llu %llu", 0, stored, expected, 0);
        return false;
    }
    // The stored bytes are really there before anything is spent on them.
    if (!StoredFileInsideArchive()) {
        return false;
    }
    std::vector<uint8_t> in(stored);
    if (!ReadRaw(in.data(), m_table[0], stored)) {
        RecordEntryError(VFILE_ERROR_FILE_IO_ERROR, "ReadAndDecompressData", m_owner, "PerformRead error %llu %llu %llu %llu",
                         0, m_table[0], stored, expected);
        return false;
    }
    if (m_encrypted) {
        // The unit counts as sector 0, so the file key is used unchanged.
        DecipherBlock(in.data(), in.size(), m_fileKey);
    }
    bool ok;
    if (((e.flags >> 8) & 0xFF) == 0x02) {
        ok = System_VComp::DecompressGrowing(&m_cache, expected, in.data(), stored);
    } else if (stored == expected) {
        // The unit was stored unpacked, so its buffer becomes the cache without a copy.
        m_cache.swap(in);
        ok = true;
    } else {
        ok = System_VComp::ExplodeGrowing(&m_cache, expected, in.data(), stored);
    }
    if (ok && m_cache.size() == expected) {
        return true;
    }
    m_cache.clear();
    RecordArchiveError(VFILE_ERROR_FILE_INVALID, "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d",
                       "ProcessSectors", 0u, stored, expected, static_cast<long long>(e.position),
                       static_cast<unsigned long long>(e.storedSize), static_cast<unsigned long long>(e.fileSize),
                       e.flags, e.deltaFlag);
    return false;
}

// Keeps one decoded sector, so small reads within the same sector decode it once.
bool SectorReadHandler::DecodeIntoCache(uint32_t index) {
    if (m_cacheIndex == static_cast<int64_t>(index)) {
        return true;
    }
    // The old content is given up before decoding starts, because a failure can leave the cache
    // half overwritten and it must not pass for the old sector.
    m_cacheIndex = -1;
    if (m_singleUnit) {
        m_cacheZero = false;
        if (!DecodeSingleUnit()) {
            // A noted bad unit reads as zeros, as a bad sector does; the
            // zeros cost nothing until a read asks for them.
            if (m_owner->errorHandler == nullptr || !m_owner->errorHandler->NoteBadBlock(0)) {
                return false;
            }
            m_cacheZero = true;
        }
        m_cacheIndex = 0;
        return true;
    }
    m_cache.resize(m_sectorSize);
    m_cacheIndex = -1;
    // The cache has room for a full sector, but the length is that of this sector, so a shorter
    // last one stays within the file.
    if (!ReadAndDecompressData(m_cache.data(), static_cast<uint64_t>(index) * m_sectorSize, SectorBytes(index))) {
        return false;
    }
    m_cacheIndex = index;
    return true;
}

void SectorReadHandler::CopyFromCache(uint8_t* out, uint64_t from, uint32_t length) const {
    if (m_cacheZero) {
        std::memset(out, 0, length);
    } else {
        std::memcpy(out, m_cache.data() + from, length);
    }
}

// Splits a read into a partial first sector, a run of whole ones and a partial last one. With
// sectors of 4096 and a size of 10000, reading 9000 bytes at 100 takes 3996 from the cache,
// decodes 4096 to 8191 straight into the buffer, and takes the last 908 from sector 2 through the
// cache.
bool SectorReadHandler::ReadSectors(uint8_t* buffer, uint64_t offset, uint32_t length) {
    const uint64_t size = m_owner->entry.fileSize;
    const uint64_t end = offset + length;
    if (offset % m_sectorSize == 0 && (end == size || end % m_sectorSize == 0)) {
        return ReadAndDecompressData(buffer, offset, length);
    }
    uint64_t at = offset;
    uint8_t* out = buffer;
    // Also taken for a read that starts on a boundary but is shorter than a sector; such a read is
    // finished here, and the two steps below find nothing left.
    if (at % m_sectorSize != 0 || end - at < m_sectorSize) {
        const uint32_t index = static_cast<uint32_t>(at / m_sectorSize);
        if (!DecodeIntoCache(index)) {
            return false;
        }
        const uint64_t inSector = at - static_cast<uint64_t>(index) * m_sectorSize;
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(SectorBytes(index) - inSector, end - at));
        CopyFromCache(out, inSector, take);
        at += take;
        out += take;
    }
    if (at < end) {
        // Whole sectors (and a final partial one at the file's end) go straight in.
        uint64_t wholeEnd = end - end % m_sectorSize;
        // The last sector of the file may be short, yet it is wanted in full, so it joins the
        // direct run. In the example above, a read up to 10000 would decode 4096 to 9999 directly.
        if (end == size) {
            wholeEnd = end;
        }
        if (wholeEnd > at) {
            if (!ReadAndDecompressData(out, at, static_cast<uint32_t>(wholeEnd - at))) {
                return false;
            }
            out += wholeEnd - at;
            at = wholeEnd;
        }
    }
    if (at < end) {
        // What is left starts on a sector boundary, which is why the copy begins at 0 in the
        // cache.
        const uint32_t index = static_cast<uint32_t>(at / m_sectorSize);
        if (!DecodeIntoCache(index)) {
            return false;
        }
        CopyFromCache(out, 0, static_cast<uint32_t>(end - at));
    }
    return true;
}

bool SectorReadHandler::ReadData(void* buffer, int64_t offset, uint32_t* length) {
    // An empty read must stop here, since the sector run takes its last byte as offset plus length
    // minus 1. Longer requests are expected to be clamped to the file already.
    if (*length == 0) {
        return true;
    }
    if (ReadSectors(static_cast<uint8_t*>(buffer), static_cast<uint64_t>(offset), *length)) {
        return true;
    }
    // A streamed failure goes back without an attempt here and is left to the caller; for other
    // sources the error handler may still fill the buffer and turn the read into a success.
    if (SourceIsStreamed()) {
        return false;
    }
    if (m_owner->errorHandler != nullptr &&
        m_owner->errorHandler->HandleNonStreamableFileError(m_owner, buffer, offset, *length)) {
        return true;
    }
    RecordArchiveError(VFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair non-streamed file offset %lld amount %d",
                       "ReadData", static_cast<long long>(offset), static_cast<int>(*length));
    return false;
}

// Translates a range of the decoded file into the stored bytes needed to decode it, counted from
// the start of the stored file. The results are assigned on success, so a failure leaves the
// caller's values alone.
bool SectorReadHandler::GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool onlyIfLocal) {
    const BlockEntry& e = m_owner->entry;
    if (*offset < 0) {
        return false;
    }
    if (static_cast<uint64_t>(*offset) >= e.fileSize) {
        *offset = static_cast<int64_t>(e.storedSize);
        *length = 0;
        return true;
    }
    // The whole file needs the whole stored range, tables included, so this is answered without
    // loading them.
    if (*offset == 0 && *length >= e.fileSize) {
        *length = static_cast<uint32_t>(std::min<uint64_t>(e.storedSize, 0xFFFFFFFFu));
        return true;
    }
    if (!LoadTables(onlyIfLocal)) {
        RecordArchiveError(VFILE_ERROR_INVALID_PARAMETER,
                           "%s - fail to initialize sector table for read offset %lld amount %d",
                           "GetPhysicalAddressSpan", static_cast<long long>(*offset), static_cast<int>(*length));
        return false;
    }
    // No part of a single unit can be decoded without the rest, so a partial request also gets the
    // full stored range.
    if (m_singleUnit) {
        *offset = 0;
        *length = static_cast<uint32_t>(std::min<uint64_t>(e.storedSize, 0xFFFFFFFFu));
        return true;
    }
    const uint64_t start = static_cast<uint64_t>(*offset);
    const uint32_t first = static_cast<uint32_t>(start / m_sectorSize);
    // The end of the request may lie past the file's end and is capped at the last sector: with 3
    // sectors of 4096, start 5000 and length 20000 give 25000 / 4096 = 6, cut to 2.
    const uint32_t lastIndex =
        static_cast<uint32_t>(std::min<uint64_t>((start + *length) / m_sectorSize, m_sectorCount - 1));
    const uint32_t spanStart = m_table[first];
    const uint32_t spanEnd = m_table[lastIndex + 1];
    int64_t spanOffset = spanStart;
    uint32_t spanLength = spanEnd - spanStart;
    if (m_source != nullptr) {
        // The source may map its own positions further, so it is asked through a temporary handle
        // record. The base offset is added for the question and taken off the answer, which keeps
        // the result relative to this file's stored data.
        HVFILERecord cell{m_source};
        int64_t physical = m_baseOffset + spanOffset;
        if (!VFileGetPhysicalAddressSpan(&cell, &physical, &spanLength, onlyIfLocal)) {
            return false;
        }
        spanOffset = physical - m_baseOffset;
    }
    *offset = spanOffset;
    *length = spanLength;
    return true;
}

}  // namespace System_Vellio
