/*
 * Wraps the platform, file and UUID libraries in plain functions for the bootstrapper. Version
 * lookup reads a bundle's property list and parses it with a small scanner that mimics sscanf. The
 * resource path functions build on each other and lead to the embedded data, which is checked as
 * UTF-8 before it is handed out. New UUID texts feed both the session hash and the persistent user
 * UUID, which is kept in a property list in the preferences folder.
 */
#include "bootstrapper/helpers/platform_helpers.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/file/file_api.h"
#include "core/hash/hash_fnv.h"
#include "core/file/path.h"
#include "platform/bundle.h"
#include "platform/folders.h"
#include "platform/owned_file.h"
#include "platform/plist.h"
#include "platform/user.h"

namespace Bootstrapper {

namespace {

constexpr size_t kPathBufferSize = 1024;
constexpr const char* kUserUuidFileName = "com.valdrex.valdrexerror.plist";
constexpr const char* kUserUuidKey = "UserUUID";
constexpr uint64_t kMaxPreferencesBytes = 16u * 1024 * 1024;

// One "%d" of sscanf: white space, an optional sign, at least one digit;
// values beyond 32 bits are held at the range's ends.
bool ScanInteger(const char*& p, int32_t* out) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)) != 0) ++p;
    const char* q = p;
    bool negative = false;
    // The sign is read through q, so a sign without a digit fails without being consumed from p.
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    if (*q < '0' || *q > '9') return false;
    int64_t value = 0;
    // One above the largest positive value, so that the smallest negative one, -2147483648, can
    // still be reached.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; *q >= '0' && *q <= '9'; ++q) {
        value = value * 10 + (*q - '0');
        // Clamping after every digit keeps a long run of digits from overflowing 64 bits.
        // "4294967296" is held at 2147483648 and comes out as 2147483647, or as -2147483648 with a
        // minus sign.
        if (value > kLimit) value = kLimit;
    }
    if (negative) {
        *out = static_cast<int32_t>(-value);
    } else {
        *out = value >= kLimit ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(value);
    }
    p = q;
    return true;
}

// How many numbers "%d.%d.%d.%d" reads from `text`.
int ScanVersion(const std::string& text, int32_t version[4]) {
    const char* p = text.c_str();
    int count = 0;
    while (count < 4) {
        if (count > 0) {
            // Stops at the first missing dot: "1.2.3" gives 3 and "7" gives 1. Entries not reached
            // keep what the caller put there, and text after a fourth number is ignored.
            if (*p != '.') break;
            ++p;
        }
        if (!ScanInteger(p, &version[count])) break;
        ++count;
    }
    return count;
}

// Decodes each sequence to its code point, because correct lead and continuation bytes alone do
// not rule out overlong forms or surrogates.
bool IsUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        size_t length = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++p;
            // Lead bytes C0 and C1 could only start overlong forms, and those above F4 would pass
            // 0x10FFFF, so neither has a branch.
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07u;
        } else {
            return false;
        }
        // The sequence would run past the end; this must be tested before the continuation bytes
        // are read.
        if (static_cast<size_t>(end - p) < length) return false;
        for (size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0u) != 0x80u) return false;
            code = (code << 6) | (p[i] & 0x3Fu);
        }
        // The smallest code point that needs this length. E0 80 80 decodes to 0, below 0x800, and
        // is refused as overlong; ED A0 80 decodes to 0xD800 and is refused as a surrogate.
        const uint32_t smallest = length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u;
        if (code < smallest || code > 0x10FFFFu || (code >= 0xD800u && code <= 0xDFFFu)) return false;
        p += length;
    }
    return true;
}

std::string NewUuidText() {
    char text[kUuidTextSize] = {};
    GenerateUuidText(text, sizeof text);
    return text;
}

}  // namespace

bool GetAppBundleVersion(const std::string& bundlePath, int32_t version[4]) {
    if (version == nullptr) return false;
    for (int i = 0; i < 4; ++i) version[i] = 0;
    // A path the 1,024-byte buffer would cut names another bundle.
    if (bundlePath.empty() || bundlePath.size() >= kPathBufferSize) return false;
    char path[kPathBufferSize];
    Valdrex::File::NormalizeSeparators(bundlePath.c_str(), path, sizeof path);

    Platform::PlistValue info;
    if (!Platform::ReadBundleInfo(path, &info, nullptr)) return false;
    // Scanned into a local array, so that a text with fewer than four numbers leaves the zeros in
    // version untouched and the next key is tried.
    int32_t scanned[4] = {0, 0, 0, 0};
    if (const std::string* text = info.FindString("ValdrexFileVersion")) {
        if (ScanVersion(*text, scanned) == 4) {
            for (int i = 0; i < 4; ++i) version[i] = scanned[i];
            return true;
        }
    }
    if (const std::string* text = info.FindString("CFBundleVersion")) {
        int32_t partial[4] = {0, 0, 0, 0};
        // One number is enough here, and the rest stay 0: "12" gives 12, 0, 0, 0.
        if (ScanVersion(*text, partial) >= 1) {
            for (int i = 0; i < 4; ++i) version[i] = partial[i];
            return true;
        }
    }
    return false;
}

std::string GetBundleResourcePath(const std::string& bundlePath, const std::string& name) {
    const std::string resources = Platform::BundleResourcesPath(bundlePath);
    if (resources.empty()) return std::string();
    if (name.empty()) return resources;
    std::string path = resources;
    if (!Valdrex::File::IsSeparator(path.back())) path += '/';
    // Leading separators of the name are skipped, so "//a" and "a" give the same path with a
    // single separator at the joint.
    size_t start = 0;
    while (start < name.size() && Valdrex::File::IsSeparator(name[start])) ++start;
    return path + name.substr(start);
}

std::string GetMainBundleResourcePath(const std::string& name) {
    return GetBundleResourcePath(Platform::MainBundlePath(), name);
}

const char* GetAppBundleExtension() { return "app"; }
const char* GetPlatformComponentName() { return "Mac"; }

bool IsUserAdmin() { return Platform::IsAdministrator(); }
bool IsUserNotAdmin() { return !IsUserAdmin(); }
bool IsElevationSupported() { return true; }
bool CanLaunchElevated() { return true; }
bool CheckImageFileExecutionOptions() { return true; }

void GetSpecialFolderPath(int32_t kind, std::string& path) {
    path.clear();
    Platform::Folder folder;
    // Asks FindFolder to make a missing folder; the desktop case turns this off.
    bool create = true;
    switch (kind) {
        case SPECIAL_FOLDER_APPLICATIONS:
            // Where add-on applications live on this system.
            path = "/opt/";
            return;
        case SPECIAL_FOLDER_DESKTOP:
            folder = Platform::Folder::Desktop;
            create = false;
            break;
        case SPECIAL_FOLDER_DOCUMENTS:
            folder = Platform::Folder::Documents;
            break;
        case SPECIAL_FOLDER_PREFERENCES:
            folder = Platform::Folder::Preferences;
            break;
        case SPECIAL_FOLDER_SHARED_USER_DATA:
            folder = Platform::Folder::SharedUserData;
            break;
        case SPECIAL_FOLDER_FONTS:
            folder = Platform::Folder::Fonts;
            break;
        default:
            return;
    }
    std::string found;
    // A path of 1,024 bytes or more counts as not found, which leaves the result empty as cleared
    // above.
    if (Platform::FindFolder(folder, create, &found, nullptr) && found.size() < kPathBufferSize) path = found;
}

void GenerateUuid(uint8_t uuid[16]) {
    if (uuid != nullptr) uuid_generate(uuid);
}

void GenerateUuidText(char* buffer, size_t size) {
    if (buffer == nullptr || size < kUuidTextSize) return;
    uuid_t uuid;
    uuid_generate(uuid);
    uuid_unparse_upper(uuid, buffer);
}

bool UuidToText(char* buffer, size_t size, const uint8_t uuid[16]) {
    if (buffer == nullptr || uuid == nullptr || size < kUuidTextSize) return false;
    uuid_unparse_upper(uuid, buffer);
    return true;
}

// uuid_parse returns 0 on success, hence the comparison.
bool ParseUuid(uint8_t uuid[16], const char* text) {
    if (uuid == nullptr || text == nullptr) return false;
    return uuid_parse(text, uuid) == 0;
}

// All the randomness comes from the new UUID; the hash only condenses its text to 64 bits, so two
// calls give unrelated values.
uint64_t GenerateRandomHash() { return Valdrex::Hash::FNV1a64NoCase(NewUuidText().c_str()); }

void GenerateSessionHash(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    // The largest value has 20 digits, so 21 bytes hold any result; a smaller buffer gets the
    // leading digits and a terminator.
    std::snprintf(buffer, size, "%" PRIu64, GenerateRandomHash());
}

std::string GetCurrentUserId() { return Platform::UserIdText(); }

std::string ReadEmbeddedData() {
    const std::string path = GetMainBundleResourcePath("embeddeddata");
    if (path.empty()) return std::string();
    Platform::OwnedFileText file;
    // The limit is passed to the read itself, and any result other than Read ends as an empty
    // text.
    if (Platform::ReadOwnedFile(path, kMaxEmbeddedDataBytes, &file) != Platform::OwnedFileResult::Read) {
        return std::string();
    }
    // One invalid sequence rejects the whole text; no valid part of it is returned.
    return IsUtf8(file.text) ? file.text : std::string();
}

std::string GetUserUUIDFilePath() {
    std::string folder;
    GetSpecialFolderPath(SPECIAL_FOLDER_PREFERENCES, folder);
    if (folder.empty()) return std::string();
    return folder + "/" + kUserUuidFileName;
}

std::string GetUserUUID() {
    const std::string path = GetUserUUIDFilePath();
    // With no folder to store it in, the UUID is new on every call.
    if (path.empty()) return NewUuidText();

    Platform::PlistValue preferences;
    // Existence is tested apart from reading, because the two failures differ: a missing file may
    // be created, while an unreadable one must not be replaced.
    const bool exists = Valdrex::File::GetPathType(path.c_str()) != Valdrex::File::PATH_NONE;
    if (exists) {
        Platform::OwnedFileText file;
        if (Platform::ReadOwnedFile(path, kMaxPreferencesBytes, &file) != Platform::OwnedFileResult::Read ||
            !Platform::ParsePlist(file.text, &preferences, nullptr) ||
            preferences.type() != Platform::PlistValue::Type::Dict) {
            // Writing over a file we cannot read would lose what it holds.
            return NewUuidText();
        }
        if (const std::string* stored = preferences.FindString(kUserUuidKey)) {
            // An empty stored value counts as none and is replaced below.
            if (!stored->empty()) return *stored;
        }
    }
    // A missing file starts as an empty dictionary, so the UUID persists
    // from the first run on.
    const std::string uuid = NewUuidText();
    // Set works on the dictionary just read, so the file's other keys are written back with the
    // new one.
    preferences.Set(kUserUuidKey, Platform::PlistValue::String(uuid));
    // The result is not examined: the caller gets the UUID even when it could not be stored.
    Platform::WritePlistFile(path, preferences, nullptr);
    return uuid;
}

}  // namespace Bootstrapper
