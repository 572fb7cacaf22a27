// Enumerators: walk the names below a directory prefix of an open archive,
// or of a directory opened as a directory archive, handing them out one at
// a time with a status. Statuses of Next: 0 end; 1 end when the archive's
// listfile was incomplete (block order only); 2 file; 3 directory; 4 name
// whose entry is a deletion marker; 6 the name does not fit the buffer
// (which ends the walk). Names are the part after the prefix, "\"
// separated, zero-terminated.
//
// Flags: 0x1 recurse, 0x2 files, 0x4 directories, 0x8 deletion markers,
// 0x10 (archives) block order.
//
// Thread safety: Reset runs under the archive's lock; Next reads the shared
// name list without one, so the archive must not change meanwhile. One
// enumerator is used by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/handle/archive_handle.h"

namespace Valdrex {
namespace Vellio {

struct VellioArchive;

enum EnumeratorFlags : uint32_t {
    ENUM_RECURSE = 0x1,
    ENUM_FILES = 0x2,
    ENUM_DIRECTORIES = 0x4,
    ENUM_DELETE_MARKERS = 0x8,
    ENUM_BLOCK_ORDER = 0x10,
};

enum EnumeratorStatus : int {
    ENUM_END = 0,
    ENUM_END_INCOMPLETE = 1,
    ENUM_FILE = 2,
    ENUM_DIRECTORY = 3,
    ENUM_DELETE_MARKER = 4,
    ENUM_NAME_TOO_LONG = 6,
};

class Enumerator {
public:
    // Takes one reference on the archive (the handle must be valid).
    Enumerator(VellioArchive* archive, uint32_t flags) : m_archive(archive), m_flags(flags) {}
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Reset() = 0;
    virtual int Next(char* buffer, uint32_t length) = 0;
    virtual bool PrepareDirectory(const char*) { return false; }
    // "/" becomes "\"; a trailing separator is added to a non-empty prefix.
    virtual void SetDirectory(const char* path);

    const std::string& prefix() const { return m_prefix; }

protected:
    // Copies the part after the prefix; false when it does not fit.
    bool CopyOut(const std::string& name, std::size_t skip, char* buffer, uint32_t length) const;

    std::string m_prefix;
    VellioArchive* m_archive;
    uint32_t m_flags;
};

class OnDiskEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;
    bool Reset() override;
    int Next(char* buffer, uint32_t length) override;

private:
    bool Walk(const std::string& directory);

    std::deque<std::string> m_files;
    std::deque<std::string> m_directories;
    std::string m_root;  // the prefix as a disk path
};

class VLQEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;
    ~VLQEnumerator() override;
    bool Reset() override;
    int Next(char* buffer, uint32_t length) override;
    bool PrepareDirectory(const char* path) override;

protected:
    // The shallowest ancestor directory of `name` not reported yet.
    bool DirectoryToReport(const std::string& name, std::string* out);
    int Step(const char* name, uint32_t block, uint32_t lookupFlags, char* buffer, uint32_t length, bool* advance);

    VellioArchive* m_tables = nullptr;  // holds the name list (a view's parent)
    bool m_acquired = false;
    bool m_complete = false;
    std::size_t m_cursor = 0;
    std::unordered_set<std::string> m_reported;
};

class VLQEnumeratorBlockOrder : public VLQEnumerator {
public:
    using VLQEnumerator::VLQEnumerator;
    bool Reset() override;
    int Next(char* buffer, uint32_t length) override;

private:
    std::vector<std::pair<uint32_t, const char*>> m_order;
    std::size_t m_orderCursor = 0;
};

}  // namespace Vellio
}  // namespace Valdrex

bool VFileOpenArchiveEnumerator(HVARCHIVE archive, const char* path, uint32_t flags,
                                Valdrex::Vellio::Enumerator** out);
int VFileEnumeratorNext(Valdrex::Vellio::Enumerator* enumerator, char* buffer, uint32_t length);
bool VFileCloseArchiveEnumerator(Valdrex::Vellio::Enumerator* enumerator);
bool VFileEnumeratorSetDirectory(Valdrex::Vellio::Enumerator* enumerator, const char* path);
bool VFileIsDeleteMarker(HVARCHIVE archive, const char* name, uint32_t flags);
bool VFileArchiveHasTables(HVARCHIVE archive);
