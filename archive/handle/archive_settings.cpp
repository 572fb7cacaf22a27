/*
 * Keeps the process-wide archive settings, together with the event pool and the hook pointer, in
 * one object built on first use. The setters and flag queries take the settings mutex themselves,
 * while GetArchiveSettings hands out a bare reference whose user must hold GetSettingsMutex. The
 * path setters check the length before storing, so a refused path leaves the old one in force.
 */
#include "archive/handle/archive_settings.h"

#include "archive/handle/vfile_errors.h"
#include "core/file/path.h"
#include "core/file/program_paths.h"
#include "core/string/string.h"

#include <atomic>
#include <cstring>

namespace Valdrex {
namespace Vellio {

namespace {

struct SettingsHolder {
    Lock::RMutex mutex;
    ArchiveSettings settings;
    Thread::EventThreadPool pool;
    std::atomic<void*> hookValue{nullptr};

    SettingsHolder() {
        Reset();
        pool.Init();
    }
    // Takes no lock: callers hold the mutex, except the constructor, whose object no other thread
    // can reach yet. The pool and hookValue are left as they are.
    void Reset() {
        settings.defaultDiskOpenFlags = 0;
        if (!App::GetProgramDirectory(settings.basePath, sizeof settings.basePath)) {
            settings.basePath[0] = 0;
        }
        settings.archiveLogPath[0] = 0;
        settings.attributesDisabled = 0;
        settings.fallbackReadDisabled = 0;
        settings.repairDisabled = 0;
    }
};

SettingsHolder& Holder() {
    // Never deleted, so that shutdown code run at exit, such as ShutdownVellio, can still reach
    // the pool.
    static SettingsHolder* holder = new SettingsHolder;  // lives until exit
    return *holder;
}

}  // namespace

ArchiveSettings& GetArchiveSettings() { return Holder().settings; }
Lock::RMutex& GetSettingsMutex() { return Holder().mutex; }
Thread::EventThreadPool& GetArchiveEventPool() { return Holder().pool; }
void SetArchiveHookValue(void* value) { Holder().hookValue.store(value); }
void* GetArchiveHookValue() { return Holder().hookValue.load(); }

bool IsRepairDisabled() {
    Lock::AutoLock lock(GetSettingsMutex());
    return GetArchiveSettings().repairDisabled != 0;
}

bool IsFallbackReadDisabled() {
    Lock::AutoLock lock(GetSettingsMutex());
    return GetArchiveSettings().fallbackReadDisabled != 0;
}

bool AreAttributesDisabled() {
    Lock::AutoLock lock(GetSettingsMutex());
    return GetArchiveSettings().attributesDisabled != 0;
}

void ResetArchiveSettingsForTesting() {
    SettingsHolder& h = Holder();
    Lock::AutoLock lock(h.mutex);
    // Also returns to their defaults any fields that Reset does not list, which VFileResetSettings
    // leaves alone.
    h.settings = ArchiveSettings{};
    h.Reset();
}

}  // namespace Vellio
}  // namespace Valdrex

using namespace Valdrex;
using namespace Valdrex::Vellio;

void VFileResetSettings() {
    SettingsHolder& h = Holder();
    Lock::AutoLock lock(h.mutex);
    h.Reset();
}

bool VFileSetBasePath(const char* path) {
    Lock::AutoLock lock(GetSettingsMutex());
    ArchiveSettings& s = GetArchiveSettings();
    // Null or empty goes back to the program directory; the answer is true even when that cannot
    // be found and the path becomes empty.
    if (path == nullptr || path[0] == 0) {
        if (!App::GetProgramDirectory(s.basePath, sizeof s.basePath)) {
            s.basePath[0] = 0;
        }
        return true;
    }
    const std::size_t length = std::strlen(path);
    // The length is at least 1 here, so length - 1 stays in range.
    const bool hasSeparator = path[length - 1] == '/' || path[length - 1] == '\\';
    // The separator added below must fit as well, or the path would be cut.
    if (length + (hasSeparator ? 0 : 1) >= kSettingPathBytes) {
        // A path of kSettingPathBytes - 1 characters passes only if it already ends in a
        // separator.
        FailArchive(VFILE_ERROR_BAD_PATHNAME, "VFileSetBasePath - VFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    std::memcpy(s.basePath, path, length + 1);
    File::EnsureTrailingSeparator(s.basePath, sizeof s.basePath, 0);
    return true;
}

bool VFileGetBasePath(char* buffer, std::size_t size) {
    Lock::AutoLock lock(GetSettingsMutex());
    String::Copy(buffer, GetArchiveSettings().basePath, size);
    return true;
}

bool VFileSetArchiveLogFile(const char* path) {
    Lock::AutoLock lock(GetSettingsMutex());
    ArchiveSettings& s = GetArchiveSettings();
    if (path == nullptr) {
        // An empty path turns the log off: WriteArchiveLog returns before opening a file.
        s.archiveLogPath[0] = 0;
        return true;
    }
    if (std::strlen(path) >= kSettingPathBytes) {
        FailArchive(VFILE_ERROR_BAD_PATHNAME, "VFileSetArchiveLogFile - VFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    File::NormalizeSeparators(path, s.archiveLogPath, sizeof s.archiveLogPath);
    return true;
}

bool VFileEnableAttributes(bool enable) {
    Lock::AutoLock lock(GetSettingsMutex());
    // Stored inverted: enable true writes 0, the value set by a reset.
    GetArchiveSettings().attributesDisabled = enable ? 0 : 1;
    return true;
}

bool VFileEnableFallbackRead(bool enable) {
    Lock::AutoLock lock(GetSettingsMutex());
    GetArchiveSettings().fallbackReadDisabled = enable ? 0 : 1;
    return true;
}

bool VFileSetRepairDisabled(bool disabled) {
    Lock::AutoLock lock(GetSettingsMutex());
    // Not inverted, unlike the two enable calls above: true stores 1.
    GetArchiveSettings().repairDisabled = disabled ? 1 : 0;
    return true;
}

bool VFileSetDefaultDiskOpenFlags(uint32_t flags) {
    Lock::AutoLock lock(GetSettingsMutex());
    GetArchiveSettings().defaultDiskOpenFlags = flags;
    return true;
}
