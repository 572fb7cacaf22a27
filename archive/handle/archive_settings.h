// The archive library's process-wide settings: the base path against which
// relative archive paths are resolved, the archive log, the disk open flags
// of the file-level API and the switches for attributes, the fallback read
// and repair. Every field is read and written under one recursive mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lock/mutex.h"
#include "core/thread/thread_pool.h"

namespace Valdrex {
namespace Vellio {

constexpr std::size_t kSettingPathBytes = 260;

struct ArchiveSettings {
    uint32_t defaultDiskOpenFlags = 0;
    char basePath[kSettingPathBytes] = {};
    char archiveLogPath[kSettingPathBytes] = {};
    uint32_t checksumVerify = 0;
    uint32_t reservedWord = 0;
    uint8_t attributesDisabled = 0;
    uint8_t fallbackReadDisabled = 0;
    uint8_t repairDisabled = 0;
};

// The settings record, its mutex and the event-thread pool, made on first use.
ArchiveSettings& GetArchiveSettings();
Lock::RMutex& GetSettingsMutex();
Thread::EventThreadPool& GetArchiveEventPool();
void SetArchiveHookValue(void* value);
void* GetArchiveHookValue();

// Reads of single switches under the mutex.
bool IsRepairDisabled();
bool IsFallbackReadDisabled();
bool AreAttributesDisabled();

// For tests: every setting back to its start value, the signature-check
// word included.
void ResetArchiveSettingsForTesting();

}  // namespace Vellio
}  // namespace Valdrex

// Empty path: back to the program's directory. A path that would not fit
// its 260-byte field with its trailing separator records 161
// "VFileSetBasePath - VFILE_ERROR_BAD_PATHNAME" and changes nothing.
bool VFileSetBasePath(const char* path);
bool VFileGetBasePath(char* buffer, std::size_t size);
// Null clears; 260 bytes or more fails with 161; "\" is stored as "/".
bool VFileSetArchiveLogFile(const char* path);
bool VFileEnableAttributes(bool enable);
bool VFileEnableFallbackRead(bool enable);
bool VFileSetRepairDisabled(bool disabled);
bool VFileSetDefaultDiskOpenFlags(uint32_t flags);
// Disk open flags 0, base path the program's directory (empty when it is
// unknown), no archive log, and the attributes, fallback-read and repair
// switches at 0 (attributes loaded, fallback read on, repair enabled). The
// signature-check word is left as it is. Run when the settings are made.
void VFileResetSettings();
