// ArchiveLock: a scoped reference on an archive that also holds its mutex.
// Made from a handle, it takes a reference through GetArchivePtr and locks
// the archive; destroyed, it unlocks and drops the reference. A lock whose
// handle names no archive holds null, which callers treat as an invalid
// handle.
#pragma once

#include "archive/handle/archive_manager.h"

namespace Valdrex {
namespace Vellio {

class ArchiveLock {
public:
    explicit ArchiveLock(HVARCHIVE handle, bool lock = true) { Take(handle, lock); }
    ~ArchiveLock() { Drop(); }
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

    // Drops the held archive and takes the one of `handle`, locked when this
    // lock was locked.
    void Reset(HVARCHIVE handle) {
        const bool wasLocked = m_locked;
        Drop();
        Take(handle, wasLocked);
    }

    VellioArchive* get() const { return m_archive; }
    VellioArchive* operator->() const { return m_archive; }
    explicit operator bool() const { return m_archive != nullptr; }

private:
    void Take(HVARCHIVE handle, bool lock) {
        m_archive = GetArchivePtr(handle, true);
        m_locked = false;
        if (m_archive != nullptr && lock) {
            m_archive->mutex.lock();
            m_locked = true;
        }
    }
    void Drop() {
        if (m_archive != nullptr) {
            if (m_locked) {
                m_archive->mutex.unlock();
            }
            ReleaseArchivePtr(m_archive);
        }
        m_archive = nullptr;
        m_locked = false;
    }

    VellioArchive* m_archive = nullptr;
    bool m_locked = false;
};

}  // namespace Vellio
}  // namespace Valdrex
