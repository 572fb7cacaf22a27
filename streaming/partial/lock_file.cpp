/*
 * Takes, keeps and gives up the lock that makes one process the writer of a partial file.
 * CreateLockFile opens and locks the named file, then StillNamed confirms that the name still
 * leads to it. LockFile owns the resulting handle; a null handle means that the lock is not held,
 * and EnsureLock may try again later.
 */
#include "streaming/partial/lock_file.h"

#include "core/error/error.h"
#include "streaming/partial/stack_file.h"

#include <sys/stat.h>

#include <string>

namespace Valdrex {
namespace Storage {

namespace {

void RecordLockFailure(const char* path) {
    const std::string message = std::string("CreateLockFile - Fail to create lock: ") + (path ? path : "");
    RecordError(3, message.c_str(), ERROR_SOURCE_LOCK_FILE);
    ErrorState::Current().code = 3;
}

// The name still leads to the descriptor's file: a holder that released
// meanwhile deleted the name we opened.
bool StillNamed(File::FileHandle* handle, const char* path) {
    struct stat byDescriptor, byName;
    // Inode numbers are unique only within one device, so both are compared.
    return fstat(handle->descriptor, &byDescriptor) == 0 && lstat(path, &byName) == 0 &&
           byDescriptor.st_dev == byName.st_dev && byDescriptor.st_ino == byName.st_ino;
}

}  // namespace

File::FileHandle* CreateLockFile(File::Layer** stack, const char* path) {
    for (int attempt = 0; path && attempt < 4; ++attempt) {
        File::FileHandle* handle =
            StackOpen(stack, path, File::OPEN_READ | File::OPEN_WRITE, kPrivateFileMode, true);
        // A failed open ends the tries at once; only a lost race with a releasing holder is worth
        // repeating.
        if (!handle) break;
        if (StillNamed(handle, path)) return handle;
        // A lock on a file without its name excludes nobody, since the next process would create
        // and lock a new file there.
        StackClose(stack, handle);
    }
    RecordLockFailure(path);
    return nullptr;
}

LockFile::LockFile(File::Layer** stack, const std::string& path) : m_path(path) {
    File::AssignLayer(&m_stack, stack ? *stack : nullptr);
    m_handle = CreateLockFile(&m_stack, m_path.c_str());
}

LockFile::~LockFile() {
    ReleaseLock();
    File::ReleaseLayer(m_stack);
}

LockFile::LockFile(LockFile&& other) noexcept
    : m_stack(other.m_stack), m_handle(other.m_handle), m_path(std::move(other.m_path)) {
    other.m_stack = nullptr;
    // With a null handle the moved-from object's destructor does not delete the lock file that now
    // belongs to this one.
    other.m_handle = nullptr;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        // The old lock goes first, while the path and layer needed to delete its file are still in
        // place.
        ReleaseLock();
        File::ReleaseLayer(m_stack);
        m_stack = other.m_stack;
        m_handle = other.m_handle;
        m_path = std::move(other.m_path);
        other.m_stack = nullptr;
        other.m_handle = nullptr;
    }
    return *this;
}

bool LockFile::EnsureLock() {
    if (m_handle) return true;
    if (m_path.empty()) return false;
    m_handle = CreateLockFile(&m_stack, m_path.c_str());
    return m_handle != nullptr;
}

void LockFile::RefreshLock() {
    if (m_handle) StackTouch(&m_stack, m_handle);
}

void LockFile::ReleaseLock() {
    if (!m_handle) return;
    // Deleted while still locked, so nobody takes the old file after us.
    StackDelete(&m_stack, m_path.c_str());
    StackClose(&m_stack, m_handle);
    m_handle = nullptr;
}

}  // namespace Storage
}  // namespace Valdrex
