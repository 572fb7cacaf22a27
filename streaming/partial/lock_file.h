// The ".lock" file beside a partial file: the one process whose descriptor
// holds an exclusive flock on it writes the partial file's bitfield, trailer
// and meta file. The lock ends with the descriptor, so a lock left by a
// process that died never blocks a later one; the file itself is only a
// name to lock.
//
// Taking the lock opens (creating, mode 0600 less the mask, never through a
// symbolic link) and flocks without waiting, then checks that the name still
// leads to the locked file, since the holder deletes the name on release.
//
// Thread safety: one object belongs to one partial file and is used under
// the storage registry's lock.
#pragma once

#include "core/file/file_stack.h"
#include "core/file/file_types.h"

#include <string>

namespace Valdrex {
namespace Storage {

// The locked, open lock file at `path`; null when another descriptor holds
// it or it cannot be made ("CreateLockFile - Fail to create lock: <path>",
// code 3, lock-file component; the thread's code word becomes 3).
File::FileHandle* CreateLockFile(File::Layer** stack, const char* path);

class LockFile {
public:
    LockFile() = default;
    // Copies the path and tries to take the lock.
    LockFile(File::Layer** stack, const std::string& path);
    ~LockFile();
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    bool LacksLock() const { return m_handle == nullptr; }
    // Holder: true. Otherwise one more try at the lock.
    bool EnsureLock();
    // The holder sets the lock file's modification time to now.
    void RefreshLock();
    // The holder deletes the lock file and closes it.
    void ReleaseLock();
    const std::string& Path() const { return m_path; }

private:
    File::Layer* m_stack = nullptr;  // counted
    File::FileHandle* m_handle = nullptr;
    std::string m_path;
};

}  // namespace Storage
}  // namespace Valdrex
