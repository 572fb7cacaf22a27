/*
 * Compares who can write a backup, or replace it in its folder, with who can write the archive,
 * using only the owner, group, mode and link count passed in. The checks run in order, the backup
 * first and its folder second, and the first that fails gives the reason.
 */
#include "archive/backup/backup_trust.h"

#include <sys/stat.h>

namespace Valdrex {
namespace Vellio {
namespace {

bool EveryoneWritesArchive(const OwnerFacts& archive) { return (archive.mode & S_IWOTH) != 0; }

// A backup of mode 0660 in group 20 passes beside an archive of mode 0660 in group 20, but not
// beside one in group 30.
bool ArchiveLetsGroupWrite(const OwnerFacts& archive, gid_t group) {
    return EveryoneWritesArchive(archive) || ((archive.mode & S_IWGRP) && archive.group == group);
}

// Root and the archive's owner may write the archive whatever its mode says.
bool ArchiveLetsUserWrite(const OwnerFacts& archive, uid_t user) {
    return user == 0 || user == archive.owner || EveryoneWritesArchive(archive);
}

std::string Number(unsigned long n) { return std::to_string(n); }

}  // namespace

std::string BackupTrustProblem(const OwnerFacts& archive, const OwnerFacts& backup, const OwnerFacts& folder) {
    if (!S_ISREG(backup.mode)) {
        return "it is not a regular file";
    }
    if (backup.owner != archive.owner && backup.owner != 0) {
        return "it belongs to user " + Number(backup.owner) + ", the archive to user " + Number(archive.owner);
    }
    // A second hard link could sit in a folder whose owner and mode are not looked at here.
    if (backup.links != 1) {
        return "it has " + Number(backup.links) + " names";
    }
    if ((backup.mode & S_IWGRP) && !ArchiveLetsGroupWrite(archive, backup.group)) {
        return "group " + Number(backup.group) + " may write it but not the archive";
    }
    if ((backup.mode & S_IWOTH) && !EveryoneWritesArchive(archive)) {
        return "everyone may write it but not the archive";
    }
    if (!ArchiveLetsUserWrite(archive, folder.owner)) {
        return "its folder belongs to user " + Number(folder.owner) + ", who may not write the archive";
    }
    // A root-owned folder of mode 1777 passes even for an archive of mode 0644; the folder's owner
    // was already checked above.
    if (!(folder.mode & S_ISVTX)) {
        if ((folder.mode & S_IWGRP) && !ArchiveLetsGroupWrite(archive, folder.group)) {
            return "group " + Number(folder.group) + " may replace it in its folder but not write the archive";
        }
        if ((folder.mode & S_IWOTH) && !EveryoneWritesArchive(archive)) {
            return "everyone may replace it in its folder but not write the archive";
        }
    }
    return {};
}

}  // namespace Vellio
}  // namespace Valdrex
