/*
 * Hands out the names below a prefix one at a time, from a directory on disk or from an archive's
 * name list. Opening resolves a view to its parent with the joined path, picks the walker, sets
 * the prefix and then resets it; later calls walk on until an end status. The disk walker reads
 * directories as it reaches them, while the archive walkers use a shared list and derive
 * directories from file names. The archive reference and the use of the name list are held until
 * the enumerator is closed.
 */
#include "archive/enum/enumerator.h"

#include "archive/api/file_lookup.h"
#include "archive/api/safe_name.h"
#include "archive/handle/archive_lock.h"
#include "archive/handle/archive_manager.h"
#include "archive/handle/vfile_errors.h"
#include "archive/open/archive_header.h"
#include "archive/table/archive_tables.h"
#include "core/file/file_api.h"
#include "core/file/path.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace Valdrex {
namespace Vellio {

namespace {

// Lies outside the public statuses, so Step can tell its caller to try the next entry.
constexpr int kContinue = -1;

std::string Backslashed(const char* text) {
    std::string s = text != nullptr ? text : "";
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

}  // namespace

// Runs after the derived destructors, so the archive reference still holds while they give back
// the name list.
Enumerator::~Enumerator() { ReleaseArchivePtr(m_archive); }

// The added separator keeps a prefix given as a\b from matching names that start with a\bc.
void Enumerator::SetDirectory(const char* path) {
    m_prefix = Backslashed(path);
    if (!m_prefix.empty() && m_prefix.back() != '\\') {
        m_prefix += '\\';
    }
}

bool Enumerator::CopyOut(const std::string& name, std::size_t skip, char* buffer, uint32_t length) const {
    const std::size_t n = name.size() > skip ? name.size() - skip : 0;
    // Equality fails too, since the terminator needs a byte: a 7-letter name wants a length of 8.
    if (buffer == nullptr || n >= length) {
        return false;
    }
    std::memcpy(buffer, name.data() + std::min(skip, name.size()), n);
    buffer[n] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (buffer[i] == '/') {
            buffer[i] = '\\';
        }
    }
    return true;
}

// OnDiskEnumerator: queue entries are paths relative to the root, "\"
// separated.

namespace {

struct WalkTarget {
    std::deque<std::string>* files;
    std::deque<std::string>* directories;
    std::string relative;
    bool newDirectory = false;
};

bool CollectEntry(const File::EnumerateEntry* entry) {
    auto* t = static_cast<WalkTarget*>(entry->userData);
    std::string path = t->relative.empty() ? entry->name : t->relative + "\\" + entry->name;
    if (entry->isDirectory) {
        t->directories->push_back(std::move(path));
        t->newDirectory = true;
    } else {
        t->files->push_back(std::move(path));
    }
    return true;
}

}  // namespace

// Lists one level and appends to both queues. True means a directory was added, which tells Next
// to sort the directory queue again.
bool OnDiskEnumerator::Walk(const std::string& relative) {
    WalkTarget target{&m_files, &m_directories, relative};
    std::string path = m_root;
    if (!relative.empty()) {
        path += '/';
        path += DiskFormOfName(relative.c_str());
    }
    // Links are reported as files and never followed out of the tree.
    const bool ok = File::EnumerateDirectory(path.c_str(), &target, CollectEntry, true);
    return ok && target.newDirectory;
}

bool OnDiskEnumerator::Reset() {
    m_files.clear();
    m_directories.clear();
    m_root = DiskFormOfName(m_prefix.c_str());
    while (m_root.size() > 1 && m_root.back() == '/') {
        m_root.pop_back();
    }
    if (File::GetPathType(m_root.c_str()) != File::PATH_DIRECTORY) {
        return false;
    }
    // Just the root is read here; with recursion, subdirectories are read when Next reaches them.
    Walk("");
    std::sort(m_directories.begin(), m_directories.end());
    return true;
}

// Empties the file queue before taking a directory, so the files found in a directory follow it
// directly. With "a" and "c" queued, walking "a" adds "a\b", and the sort puts that ahead of "c".
int OnDiskEnumerator::Next(char* buffer, uint32_t length) {
    for (;;) {
        while (!m_files.empty()) {
            const std::string name = m_files.front();
            if ((m_flags & ENUM_FILES) && !CopyOut(name, 0, buffer, length)) {
                m_files.clear();
                m_directories.clear();
                return ENUM_NAME_TOO_LONG;
            }
            m_files.pop_front();
            if (m_flags & ENUM_FILES) {
                return ENUM_FILE;
            }
        }
        if (m_directories.empty()) {
            return ENUM_END;
        }
        const std::string name = m_directories.front();
        bool newDirectories = false;
        if (m_flags & ENUM_RECURSE) {
            newDirectories = Walk(name);
        }
        if ((m_flags & ENUM_DIRECTORIES) && !CopyOut(name, 0, buffer, length)) {
            m_files.clear();
            m_directories.clear();
            return ENUM_NAME_TOO_LONG;
        }
        m_directories.pop_front();
        if (newDirectories) {
            std::sort(m_directories.begin(), m_directories.end());
        }
        if (m_flags & ENUM_DIRECTORIES) {
            return ENUM_DIRECTORY;
        }
    }
}

// VLQEnumerator.

VLQEnumerator::~VLQEnumerator() {
    if (m_acquired && m_tables != nullptr) {
        ArchiveLock lock(m_tables->handle);
        ReleaseNameList(m_tables);
    }
}

bool VLQEnumerator::PrepareDirectory(const char* path) {
    m_reported.clear();
    m_cursor = 0;
    // The prefix as SetDirectory will store it, without its separator (a
    // path given without one must not lose its last letter).
    std::string seed = Backslashed(path);
    if (!seed.empty() && seed.back() == '\\') {
        seed.pop_back();
    }
    // The prefix directory counts as reported, so it is not handed out itself and it ends the
    // climb in DirectoryToReport.
    m_reported.insert(seed);
    return true;
}

bool VLQEnumerator::Reset() {
    m_tables = TableOwner(m_archive);
    if (m_tables == nullptr) {
        return false;
    }
    ArchiveLock lock(m_tables->handle);
    // AcquireNameList counts a use even when it returns false, so the flag is set whatever the
    // result. A second Reset then takes no further use, matching the single release in the
    // destructor.
    if (!m_acquired) {
        m_complete = AcquireNameList(m_tables);
        m_acquired = true;
    }
    m_cursor = 0;
    m_reported.clear();
    m_reported.insert(m_prefix.empty() ? std::string() : m_prefix.substr(0, m_prefix.size() - 1));
    // An incomplete list fails the plain walk here, and its opening too; block order ignores this
    // result.
    return m_complete;
}

// Climbs from the name's own directory until it meets a reported one, then reports the child it
// came through. With "data" reported, data\a\b\f.txt gives data\a on the first call, data\a\b on
// the second and false on the third, so parents come before children.
bool VLQEnumerator::DirectoryToReport(const std::string& name, std::string* out) {
    const std::size_t last = name.rfind('\\');
    if (last == std::string::npos) {
        return false;
    }
    std::string candidate = name.substr(0, last);
    std::string previous;
    bool havePrevious = false;
    for (;;) {
        if (candidate.empty()) {
            return false;
        }
        if (m_reported.count(candidate) != 0) {
            if (!havePrevious) {
                m_reported.insert(std::string());
                return false;
            }
            m_reported.insert(previous);
            *out = previous;
            return true;
        }
        previous = candidate;
        havePrevious = true;
        const std::size_t cut = candidate.rfind('\\');
        candidate = cut == std::string::npos ? std::string() : candidate.substr(0, cut);
    }
}

int VLQEnumerator::Step(const char* rawName, uint32_t block, uint32_t lookupFlags, char* buffer, uint32_t length,
                        bool* toEnd) {
    *toEnd = false;
    // The name list gives special files the block 0xFFFFFFFF, which keeps them out of the walk.
    if (rawName == nullptr || block == 0xFFFFFFFFu) {
        return kContinue;
    }
    const std::string name = Backslashed(rawName);
    if (!m_prefix.empty() && strncasecmp(name.c_str(), m_prefix.c_str(), m_prefix.size()) != 0) {
        return kContinue;
    }
    const std::size_t skip = m_prefix.size();
    if (m_flags & ENUM_DIRECTORIES) {
        std::string directory;
        if (DirectoryToReport(name, &directory)) {
            const std::string rel = directory.substr(std::min(skip, directory.size()));
            if (rel.size() >= length) {
                *toEnd = true;
                return ENUM_NAME_TOO_LONG;
            }
            // Without recursion just direct children count: below data\, the directory a is
            // reported but a\b is not. The file that led here lies deeper still, so passing over
            // it loses nothing.
            if (!(m_flags & ENUM_RECURSE) && rel.find('\\') != std::string::npos) {
                return kContinue;
            }
            CopyOut(directory, skip, buffer, length);
            // One name can yield several directories, so the caller returns ENUM_DIRECTORY and
            // leaves its cursor here. The same entry is tried again until it has no directory left
            // to report, and then as a file.
            return ENUM_DIRECTORY + 100;  // reported without moving on
        }
    }
    if (m_flags & (ENUM_FILES | ENUM_DELETE_MARKERS)) {
        if (!(m_flags & ENUM_RECURSE) && name.find('\\', skip) != std::string::npos) {
            return kContinue;
        }
        const int r = GetFileBlockEntry(m_archive->handle, rawName, nullptr, lookupFlags, nullptr, nullptr, nullptr,
                                        nullptr, -1);
        int status = ENUM_FILE;
        if (r == LOOKUP_DELETE_MARKER) {
            if (!(m_flags & ENUM_DELETE_MARKERS)) {
                return kContinue;
            }
            status = ENUM_DELETE_MARKER;
        }
        if (!CopyOut(name, skip, buffer, length)) {
            *toEnd = true;
            return ENUM_NAME_TOO_LONG;
        }
        return status;
    }
    return kContinue;
}

int VLQEnumerator::Next(char* buffer, uint32_t length) {
    if (m_tables == nullptr) {
        return ENUM_END;
    }
    const std::vector<NameListEntry>& list = m_tables->nameList;
    while (m_cursor < list.size()) {
        bool toEnd = false;
        const int r = Step(list[m_cursor].name, list[m_cursor].blockIndex, LOOKUP_ALL_ARCHIVES, buffer, length, &toEnd);
        if (toEnd) {
            // Later calls then go straight to the end status.
            m_cursor = list.size();
            return r;
        }
        if (r == ENUM_DIRECTORY + 100) {
            return ENUM_DIRECTORY;
        }
        ++m_cursor;
        if (r != kContinue) {
            return r;
        }
    }
    return m_complete ? ENUM_END : ENUM_END_INCOMPLETE;
}

// Drops the base result, so an archive with an incomplete list can still be walked; such a walk
// ends with ENUM_END_INCOMPLETE.
bool VLQEnumeratorBlockOrder::Reset() {
    VLQEnumerator::Reset();
    m_order.clear();
    if (m_tables != nullptr) {
        for (const NameListEntry& e : m_tables->nameList) {
            if (e.blockIndex != 0xFFFFFFFFu) {
                // The name pointer is borrowed, not copied, so the names must outlive the walk.
                m_order.emplace_back(e.blockIndex, e.name);
            }
        }
    }
    // Blocks 7, 2 and 5 come out as 2, 5, 7; entries with the same block have no fixed order.
    std::sort(m_order.begin(), m_order.end(),
              [](const std::pair<uint32_t, const char*>& a, const std::pair<uint32_t, const char*>& b) {
                  return a.first < b.first;
              });
    m_orderCursor = 0;
    return true;
}

int VLQEnumeratorBlockOrder::Next(char* buffer, uint32_t length) {
    while (m_orderCursor < m_order.size()) {
        bool toEnd = false;
        const int r = Step(m_order[m_orderCursor].second, m_order[m_orderCursor].first, 0, buffer, length, &toEnd);
        if (toEnd) {
            m_orderCursor = m_order.size();
            return r;
        }
        if (r == ENUM_DIRECTORY + 100) {
            return ENUM_DIRECTORY;
        }
        ++m_orderCursor;
        if (r != kContinue) {
            return r;
        }
    }
    return m_complete ? ENUM_END : ENUM_END_INCOMPLETE;
}

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex;
using namespace Valdrex::Vellio;

bool VFileOpenArchiveEnumerator(HVARCHIVE handle, const char* path, uint32_t flags, Enumerator** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    VellioArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) {
        return false;
    }
    const char* tail = path != nullptr ? path : "";
    while (File::IsSeparator(*tail)) {
        ++tail;
    }
    // A view with the base path maps turns the path a into maps\a before asking its parent.
    std::string joined = archive->basePath;
    if (!joined.empty() && !File::IsSeparator(joined.back()) && tail[0] != 0) {
        joined += '\\';
    }
    joined += tail;
    if (archive->parentHandle != 0) {
        // Read before the release, after which the archive must not be touched. The call repeats
        // until an archive has no parent.
        const HVARCHIVE parent = archive->parentHandle;
        ReleaseArchivePtr(archive);
        return VFileOpenArchiveEnumerator(parent, joined.c_str(), flags, out);
    }
    if (!(flags & (ENUM_FILES | ENUM_DIRECTORIES))) {
        ReleaseArchivePtr(archive);
        FailArchive(VFILE_ERROR_INVALID_PARAMETER, "VFileOpenArchiveEnumerator- VFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    Enumerator* e = nullptr;
    if (archive->file == nullptr) {
        // Just a directory archive needs this check, since its prefix becomes a path on disk; in
        // an archive the prefix is compared with names.
        if (tail[0] != 0 && !IsSafeRelativeName(tail)) {
            ReleaseArchivePtr(archive);
            FailArchive(VFILE_ERROR_BAD_PATHNAME, "VFileOpenArchiveEnumerator - VFILE_ERROR_BAD_PATHNAME - %s", tail);
            return false;
        }
        // The enumerator takes over the reference from GetArchivePtr, so from here on deleting it
        // releases the archive.
        e = new OnDiskEnumerator(archive, flags);
    } else if (flags & ENUM_BLOCK_ORDER) {
        e = new VLQEnumeratorBlockOrder(archive, flags);
    } else {
        e = new VLQEnumerator(archive, flags);
    }
    // The prefix comes first, because Reset builds its root path or its reported set from it.
    e->SetDirectory(joined.c_str());
    if (!e->Reset()) {
        delete e;
        return false;
    }
    if (out != nullptr) {
        *out = e;
    } else {
        delete e;
    }
    return true;
}

int VFileEnumeratorNext(Enumerator* enumerator, char* buffer, uint32_t length) {
    return enumerator != nullptr ? enumerator->Next(buffer, length) : ENUM_END;
}

bool VFileCloseArchiveEnumerator(Enumerator* enumerator) {
    delete enumerator;
    return true;
}

bool VFileEnumeratorSetDirectory(Enumerator* enumerator, const char* path) {
    // The base version refuses, so an enumerator over a directory archive keeps its prefix and the
    // call returns false.
    if (enumerator == nullptr || !enumerator->PrepareDirectory(path)) {
        return false;
    }
    enumerator->SetDirectory(path);
    return true;
}

bool VFileIsDeleteMarker(HVARCHIVE archive, const char* name, uint32_t flags) {
    return GetFileBlockEntry(archive, name, nullptr, flags, nullptr, nullptr, nullptr, nullptr, -1) ==
           LOOKUP_DELETE_MARKER;
}

bool VFileArchiveHasTables(HVARCHIVE handle) {
    VellioArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) {
        return false;
    }
    const ArchiveHeader h = ReadArchiveHeader(archive->header);
    // A view counts without regard to its header counts; otherwise both must be nonzero, so 16
    // hash slots with no blocks give false.
    const bool has = archive->parentHandle != 0 || (h.hashCount != 0 && h.blockCount != 0);
    ReleaseArchivePtr(archive);
    return has;
}
