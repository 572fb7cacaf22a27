// What the bootstrapper needs of the operating system, as plain functions:
// bundle versions and resource paths, the platform words, the
// administrator test and elevation flags, special folders, identifiers
// (UUIDs, the session hash, the user id and the persistent user UUID) and
// the session data embedded in the application bundle. None of them
// throws; failures give false, an empty text or the stated default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Bootstrapper {

// Major, minor, revision and build of the bundle at `bundlePath` ("\" read
// as "/"): "ValdrexFileVersion" when it holds four numbers, else
// "CFBundleVersion" when it holds at least one. All four are 0 first.
bool GetAppBundleVersion(const std::string& bundlePath, int32_t version[4]);

// The main bundle's (or the given bundle's) resource folder joined with `name`.
std::string GetMainBundleResourcePath(const std::string& name);
std::string GetBundleResourcePath(const std::string& bundlePath, const std::string& name);

// "app"
const char* GetAppBundleExtension();
// "Mac": the component of the patch service's version records.
const char* GetPlatformComponentName();

// Administrator rights: the process runs with effective uid 0.
bool IsUserAdmin();
bool IsUserNotAdmin();
bool IsElevationSupported();
bool CanLaunchElevated();
bool CheckImageFileExecutionOptions();

// Kinds of GetSpecialFolderPath.
enum SpecialFolder : int32_t {
    SPECIAL_FOLDER_APPLICATIONS = 1,
    SPECIAL_FOLDER_DESKTOP = 2,
    SPECIAL_FOLDER_DOCUMENTS = 3,
    SPECIAL_FOLDER_PREFERENCES = 4,
    SPECIAL_FOLDER_SHARED_USER_DATA = 5,
    SPECIAL_FOLDER_FONTS = 6,
};
// The folder's path (created when missing, except the desktop); empty when
// it cannot be found or the kind is unknown.
void GetSpecialFolderPath(int32_t kind, std::string& path);

constexpr size_t kUuidTextSize = 37;  // 36 characters and the terminator

void GenerateUuid(uint8_t uuid[16]);
// Upper-case text of a new UUID; nothing when `size` is below 37.
void GenerateUuidText(char* buffer, size_t size);
bool UuidToText(char* buffer, size_t size, const uint8_t uuid[16]);
bool ParseUuid(uint8_t uuid[16], const char* text);

// The case-insensitive 64-bit FNV-1a hash of a new UUID's text.
uint64_t GenerateRandomHash();
// GenerateRandomHash in decimal, bounded by `size`.
void GenerateSessionHash(char* buffer, size_t size);

// The id of the user this run acts for, in decimal.
std::string GetCurrentUserId();

// The main bundle's resource "embeddeddata" as UTF-8 text; empty when it
// is absent, unreadable, too large or not UTF-8.
std::string ReadEmbeddedData();
constexpr uint64_t kMaxEmbeddedDataBytes = 1024 * 1024;

// The file that holds the user UUID: the user's preferences folder joined
// with "com.valdrex.valdrexerror.plist"; empty when there is no such folder.
std::string GetUserUUIDFilePath();
// The "UserUUID" of that file. When it has none, a new one is stored (the
// file is written atomically, and made when missing); when the file exists
// but cannot be read, a new text is returned and the file left alone.
std::string GetUserUUID();

}  // namespace Bootstrapper
