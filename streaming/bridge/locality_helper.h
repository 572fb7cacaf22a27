// LocalityHelper: one walk over a logical byte range [offset, offset +
// length) of one file, the common road of the logical-range questions and
// requests (logical_locality_helpers.h). The file comes from a Source: an
// open file (HVFileSource) or a name in an archive (PathSource). Run picks
// the case and calls one hook:
//
//   a delta file                                 OnDeltaFile
//   offset 0 and length the file size            OnWholeFile
//   a range starting at or past the file's end   OnPastEnd
//   otherwise, cut to the file's end; a compressed file's range is first
//   mapped to the stored bytes of its sectors    OnRange
//                           (mapping failed:     OnSpanFailure)
//
// After the mapping (or for a file stored whole) offset and length count
// stored bytes, which OnRange turns into core-file ranges with their MD5s
// (stored_range_spans.h).
//
// Thread safety: a helper and its source serve one caller at a time.
#pragma once

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"
#include "archive/table/block_entry.h"
#include "core/file/file_types.h"
#include "streaming/bridge/location_requests.h"
#include "streaming/bridge/stored_range_spans.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Valdrex {
namespace Streaming {

class LocalityHelper {
public:
    class Source {
    public:
        virtual ~Source() = default;
        // Maps the logical range to the stored bytes behind it (relative to
        // the file's stored data); false when it cannot, as when only local
        // data may be read (the async span) and the sector table is not.
        virtual bool GetPhysicalAddressSpan(uint64_t* offset, uint64_t* length) = 0;
        virtual const char* GetName() = 0;
        virtual HVARCHIVE GetArchiveHandle() = 0;
        virtual Vellio::BlockEntry GetFileInfo() = 0;
        virtual const FileLocation& GetBlockEntry() = 0;
        // The core file under the file's archive, or null.
        virtual File::FileHandle* GetArchiveCoreFile() = 0;
        // The core file of a file opened from disk, or null.
        virtual File::FileHandle* GetOwnCoreFile() = 0;
        // The archive's sector size (for the sector table's length).
        virtual uint32_t GetSectorSize() = 0;

        // True (the start): the span is mapped from local data only.
        void SetAsyncSpan(bool async) { asyncSpan = async; }

    protected:
        bool asyncSpan = true;
    };
    class HVFileSource;
    class PathSource;

    LocalityHelper(std::unique_ptr<Source> source, uint64_t offset, uint64_t length);
    virtual ~LocalityHelper();
    LocalityHelper(const LocalityHelper&) = delete;
    LocalityHelper& operator=(const LocalityHelper&) = delete;

    virtual bool Run();

protected:
    virtual bool OnDeltaFile() = 0;
    virtual bool OnWholeFile() = 0;
    virtual bool OnPastEnd() = 0;
    virtual bool OnSpanFailure() { return false; }
    virtual bool OnRange() = 0;

    // The core-file ranges of the current (stored) range; false for a
    // damaged entry.
    bool CurrentRanges(CoreRanges* out);

    std::unique_ptr<Source> m_source;
    Vellio::BlockEntry m_info;
    uint64_t m_offset;
    uint64_t m_length;
};

// An open file. The source holds a reference of its own on the file, so it
// may outlive the caller's handle (an asynchronous request does).
class LocalityHelper::HVFileSource : public LocalityHelper::Source {
public:
    explicit HVFileSource(HVFILE file);
    ~HVFileSource() override;
    HVFileSource(const HVFileSource&) = delete;
    HVFileSource& operator=(const HVFileSource&) = delete;

    bool GetPhysicalAddressSpan(uint64_t* offset, uint64_t* length) override;
    const char* GetName() override;
    HVARCHIVE GetArchiveHandle() override;
    Vellio::BlockEntry GetFileInfo() override;
    const FileLocation& GetBlockEntry() override;
    File::FileHandle* GetArchiveCoreFile() override;
    File::FileHandle* GetOwnCoreFile() override;
    uint32_t GetSectorSize() override;

private:
    HVFILE m_file = nullptr;
    FileLocation m_location;
    bool m_located = false;
};

// A name in an archive (0: every open archive), located at construction;
// the file is opened the first time its span is needed.
class LocalityHelper::PathSource : public LocalityHelper::Source {
public:
    PathSource(HVARCHIVE archive, const char* name);
    ~PathSource() override;
    PathSource(const PathSource&) = delete;
    PathSource& operator=(const PathSource&) = delete;

    // The name was found in an archive.
    bool Found() const { return m_found; }

    bool GetPhysicalAddressSpan(uint64_t* offset, uint64_t* length) override;
    const char* GetName() override;
    HVARCHIVE GetArchiveHandle() override;
    Vellio::BlockEntry GetFileInfo() override;
    const FileLocation& GetBlockEntry() override;
    File::FileHandle* GetArchiveCoreFile() override;
    File::FileHandle* GetOwnCoreFile() override;
    uint32_t GetSectorSize() override;

private:
    FileLocation m_location;
    bool m_found = false;
    HVFILE m_file = nullptr;
    HVARCHIVE m_archive;
    std::string m_name;
};

}  // namespace Streaming
}  // namespace Valdrex
