/*
 * Settles which path to read, reads it through ReadOwnedFile and then judges the owner and write
 * bits that came back with the text. An administrator run gets Refused where an ordinary run gets
 * the text marked as not trusted.
 */
#include "platform/option_file.h"

#include <sys/stat.h>

#include "platform/owned_file.h"
#include "platform/trusted_path.h"
#include "platform/user.h"

namespace Platform {

OptionFileResult ReadOptionFile(const std::string& path, bool administrator, uid_t trustedOwner, OptionFileText* out) {
    if (out == nullptr || path.empty()) return OptionFileResult::Absent;
    std::string readPath = path;
    if (administrator) {
        // Read where the resolved, trusted folder holds the name, so that
        // no link on the way is read twice.
        const size_t slash = path.rfind('/');
        // "options" gives ".", "/options" gives "/" and "/opt/app/options" gives "/opt/app".
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        std::string resolved;
        if (!CheckTrustedPath(folder, UserId(), &resolved, nullptr)) {
            struct stat info;
            // lstat separates a name that is not there from one that is there but sits in a folder
            // that failed the check.
            return lstat(path.c_str(), &info) != 0 ? OptionFileResult::Absent : OptionFileResult::Refused;
        }
        // The root is replaced by an empty text, so the result is "/options" and not "//options".
        readPath = (resolved == "/" ? "" : resolved) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    OwnedFileText file;
    const OwnedFileResult read = ReadOwnedFile(readPath, kMaxOptionFileBytes, &file, OwnedFileLink::Refuse);
    if (read == OwnedFileResult::Link && administrator) return OptionFileResult::Refused;
    if (read != OwnedFileResult::Read || file.text.empty()) return OptionFileResult::Absent;
    const bool trusted = file.owner == trustedOwner && file.writableByOwnerOnly;
    if (administrator && !trusted) return OptionFileResult::Refused;
    out->text = std::move(file.text);
    out->trusted = trusted;
    return OptionFileResult::Read;
}

}  // namespace Platform
