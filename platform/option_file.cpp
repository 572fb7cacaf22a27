#include "platform/option_file.h"

#include "platform/owned_file.h"

namespace Platform {

OptionFileResult ReadOptionFile(const std::string& path, bool administrator, uid_t trustedOwner, OptionFileText* out) {
    if (out == nullptr) return OptionFileResult::Absent;
    OwnedFileText file;
    if (ReadOwnedFile(path, kMaxOptionFileBytes, &file) != OwnedFileResult::Read || file.text.empty()) {
        return OptionFileResult::Absent;
    }
    const bool trusted = file.owner == trustedOwner && file.writableByOwnerOnly;
    if (administrator && !trusted) return OptionFileResult::Refused;
    out->text = std::move(file.text);
    out->trusted = trusted;
    return OptionFileResult::Read;
}

}  // namespace Platform
