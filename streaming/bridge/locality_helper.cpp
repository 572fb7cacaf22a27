/*
 * Works out which bytes a logical range stands for and passes the case to a hook of the derived
 * class. Run changes m_offset and m_length in place: they start as logical positions and, for a
 * compressed file, hold stored positions after the mapping, so a second Run would not start from
 * the caller's range. The two sources answer the same questions from an open file or from a name,
 * and both map through QuerySpan, where asyncSpan decides whether only local data may be used.
 */
#include "streaming/bridge/locality_helper.h"

#include "archive/api/file_lookup.h"
#include "archive/api/file_open.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vellio_archive.h"
#include "archive/table/block_entry.h"
#include "streaming/bridge/archive_file_locality.h"

#include <algorithm>
#include <limits>

namespace Valdrex {
namespace Streaming {

namespace {

// The archive library's span query takes a signed offset and a 32-bit
// length; a sectored file's table words are 32-bit, so its spans fit.
bool QuerySpan(HVFILE file, bool onlyIfLocal, uint64_t* offset, uint64_t* length) {
    // The library takes a signed offset, so a value above INT64_MAX is refused before the cast
    // could make it negative.
    if (!file || *offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    int64_t start = static_cast<int64_t>(*offset);
    // A longer length is capped and not truncated: 0x100000005 becomes 0xFFFFFFFF, where a plain
    // cast would give 5.
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(*length, UINT32_MAX));
    // The caller's values are written only on success. MakeLogicalLocalHelper::OnSpanFailure
    // relies on this, since it retries with the same logical range.
    if (!VFileGetPhysicalAddressSpan(file, &start, &count, onlyIfLocal) || start < 0) return false;
    *offset = static_cast<uint64_t>(start);
    *length = count;  // unsigned: never sign-extended into a huge length
    return true;
}

}  // namespace

// m_info is read through m_source because the parameter has been moved from by then. This needs
// m_source to stay declared before m_info, and the source must not be null.
LocalityHelper::LocalityHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length)
    : m_source(std::move(source)), m_info(m_source->GetFileInfo()), m_offset(offset), m_length(length) {}

LocalityHelper::~LocalityHelper() = default;

bool LocalityHelper::Run() {
    if (m_info.deltaFlag) return OnDeltaFile();
    // An empty file asked for with offset 0 and length 0 ends here and not in the past-end case,
    // so the order of these tests matters.
    if (m_offset == 0 && m_length == m_info.fileSize) return OnWholeFile();
    // Before any mapping: a compressed file maps a range past its end to an
    // empty one at its stored end, which would look like its MD5 area.
    if (m_offset >= m_info.fileSize) return OnPastEnd();
    // The test above keeps the subtraction from wrapping. In a file of 1000 bytes, offset 900 and
    // length 500 are cut to 100.
    m_length = std::min(m_length, m_info.fileSize - m_offset);
    // Without a compression flag logical offsets serve as stored offsets unchanged, so no mapping
    // is needed.
    if ((m_info.flags & Vellio::BLOCK_FLAG_COMPRESSION_MASK) != 0 &&
        !m_source->GetPhysicalAddressSpan(&m_offset, &m_length))
        return OnSpanFailure();
    return OnRange();
}

// Takes m_offset and m_length as stored positions, so a hook calls it after Run has mapped them or
// after setting them to the stored extent itself.
bool LocalityHelper::CurrentRanges(CoreRanges* out) {
    return StoredRangeToCore(m_source->GetBlockEntry(), m_offset, m_length, out);
}

// HVFileSource

LocalityHelper::HVFileSource::HVFileSource(HVFILE file) {
    // A null or closed handle leaves m_file null; the name, archive handle, entry and core-file
    // getters then answer with empty defaults.
    if (file && file->file) m_file = Vellio::MakeFileHandle(file->file);
}

LocalityHelper::HVFileSource::~HVFileSource() {
    if (m_file) Vellio::FreeFileHandle(m_file);
}

bool LocalityHelper::HVFileSource::GetPhysicalAddressSpan(uint64_t* offset, uint64_t* length) {
    return QuerySpan(m_file, asyncSpan, offset, length);
}

const char* LocalityHelper::HVFileSource::GetName() {
    // The text belongs to the file object, so the pointer must not be used once the source is
    // gone.
    return m_file && m_file->file ? m_file->file->name.c_str() : "";
}

HVARCHIVE LocalityHelper::HVFileSource::GetArchiveHandle() {
    const Vellio::ArchiveFile* f = m_file ? m_file->file : nullptr;
    if (!f || !f->archive) return 0;
    // The handle it was opened through (a view's), else its archive's.
    return f->ownerHandle != 0 ? f->ownerHandle : f->archive->handle;
}

Vellio::BlockEntry LocalityHelper::HVFileSource::GetFileInfo() {
    return m_file && m_file->file ? m_file->file->entry : Vellio::BlockEntry{};
}

const FileLocation& LocalityHelper::HVFileSource::GetBlockEntry() {
    if (!m_located) {
        // Set before the lookup, so that a failed one is not repeated. The local variable keeps
        // whatever a failed lookup wrote out of m_location.
        m_located = true;
        FileLocation location;
        if (GetOpenFileLocation(m_file, &location)) m_location = location;
    }
    return m_location;
}

File::FileHandle* LocalityHelper::HVFileSource::GetArchiveCoreFile() {
    // A file without an archive gives null here, and the OnRange hooks then turn to
    // GetOwnCoreFile.
    if (!m_file || !m_file->file || !m_file->file->archive) return nullptr;
    return GetBlockEntry().archiveFile;
}

File::FileHandle* LocalityHelper::HVFileSource::GetOwnCoreFile() {
    return m_file && m_file->file ? m_file->file->coreFile : nullptr;
}

uint32_t LocalityHelper::HVFileSource::GetSectorSize() {
    const Vellio::ArchiveFile* f = m_file ? m_file->file : nullptr;
    return f && f->archive ? f->archive->sectorSize : Vellio::kDefaultSectorSize;
}

// PathSource

LocalityHelper::PathSource::PathSource(HVARCHIVE archive, const char* name)
    : m_archive(archive), m_name(name ? name : "") {
    // Testing the name first keeps a null from reaching the lookup; m_name is then empty and
    // m_found false.
    m_found = name && GetFileLocation(archive, name, nullptr, 0, &m_location);
}

LocalityHelper::PathSource::~PathSource() {
    if (m_file) VFileCloseFile(m_file);
}

bool LocalityHelper::PathSource::GetPhysicalAddressSpan(uint64_t* offset, uint64_t* length) {
    if (!m_found) return false;
    if (!m_file) {
        // Opened in the archive the name was found in, so it is the same file.
        HVFILE file = nullptr;
        // m_file is set only after a result of 1. Otherwise it stays null, and the next call tries
        // to open the file again.
        if (VFileOpenFileEx(m_location.archive, m_name.c_str(), nullptr, 0, &file, nullptr, -1) != 1) {
            VFileCloseFile(file);
            return false;
        }
        m_file = file;
    }
    return QuerySpan(m_file, asyncSpan, offset, length);
}

const char* LocalityHelper::PathSource::GetName() { return m_name.c_str(); }

// This is the archive the caller asked for, possibly 0 for all open ones; the one the name was
// found in is m_location.archive.
HVARCHIVE LocalityHelper::PathSource::GetArchiveHandle() { return m_archive; }

Vellio::BlockEntry LocalityHelper::PathSource::GetFileInfo() { return m_location.block; }

const FileLocation& LocalityHelper::PathSource::GetBlockEntry() { return m_location; }

File::FileHandle* LocalityHelper::PathSource::GetArchiveCoreFile() { return m_location.archiveFile; }

File::FileHandle* LocalityHelper::PathSource::GetOwnCoreFile() { return nullptr; }

uint32_t LocalityHelper::PathSource::GetSectorSize() {
    // The size is copied out before the archive pointer is released, and neither a nor tables is
    // used after that.
    Vellio::VellioArchive* a = Vellio::GetArchivePtr(m_location.archive, true);
    const Vellio::VellioArchive* tables = a ? Vellio::TableOwner(a) : nullptr;
    const uint32_t size = tables ? tables->sectorSize : Vellio::kDefaultSectorSize;
    if (a) Vellio::ReleaseArchivePtr(a);
    return size;
}

}  // namespace Streaming
}  // namespace Valdrex
