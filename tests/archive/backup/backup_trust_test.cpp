/*
 * Feeds made-up ownership facts about an archive, its backup and their folder to
 * BackupTrustProblem and compares the answers with a table. The function returns text, and an
 * empty text means it found no objection. The facts are built in memory, so no file is created and
 * neither a second user nor root rights are needed.
 */
#include "archive/backup/backup_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using Valdrex::Vellio::BackupTrustProblem;
using Valdrex::Vellio::OwnerFacts;

constexpr uid_t kOwner = 1000;
constexpr uid_t kOther = 1001;
constexpr gid_t kShared = 500;
constexpr gid_t kOtherGroup = 501;

OwnerFacts File(uid_t owner, gid_t group, mode_t permissions, nlink_t links = 1) {
    return OwnerFacts{owner, group, static_cast<mode_t>(S_IFREG | permissions), links};
}
// A folder gets link count 2, the usual count for an empty one; the table varies just the backup's
// count.
OwnerFacts Folder(uid_t owner, gid_t group, mode_t permissions) {
    return OwnerFacts{owner, group, static_cast<mode_t>(S_IFDIR | permissions), 2};
}

// Who could have written the backup, by its owner, mode, links and folder,
// against who may write the archive.
TEST(BackupTrust, OnlyThoseWhoMayWriteTheArchiveCouldHaveWrittenATrustedBackup) {
    struct Case {
        const char* name;
        OwnerFacts archive, backup, folder;
        bool trusted;
    };
    // The two archives differ only in the group write bit, 0644 against 0664. The same 0660 backup
    // is refused beside the first and accepted beside the second, so the archive's own mode sets
    // the limit.
    const OwnerFacts privateArchive = File(kOwner, kShared, 0644);
    const OwnerFacts sharedArchive = File(kOwner, kShared, 0664);
    const OwnerFacts ownBackup = File(kOwner, kShared, 0600);
    const OwnerFacts ownFolder = Folder(kOwner, kShared, 0755);
    // Many refused rows depart from the first row in one fact, so a failure points at one rule.
    // The sticky mode 01777 lets only an entry's owner, the folder's owner or root rename or
    // delete it: root's sticky folder passes, but another user's does not, since that user could
    // still swap the backup.
    const Case cases[] = {
        {"the owner's backup in the owner's folder", privateArchive, ownBackup, ownFolder, true},
        {"root's backup", privateArchive, File(0, 0, 0600), ownFolder, true},
        {"in root's folder", privateArchive, ownBackup, Folder(0, 0, 0755), true},
        {"another user's backup", privateArchive, File(kOther, kShared, 0600), ownFolder, false},
        {"another user's, the archive open to all", File(kOwner, kShared, 0666), File(kOther, kShared, 0600),
         ownFolder, false},
        {"a second name", privateArchive, File(kOwner, kShared, 0600, 2), ownFolder, false},
        {"a link", privateArchive, OwnerFacts{kOwner, kShared, S_IFLNK | 0777, 1}, ownFolder, false},
        {"group-writable, the archive not", privateArchive, File(kOwner, kShared, 0660), ownFolder, false},
        {"group-writable like the archive", sharedArchive, File(kOwner, kShared, 0660), ownFolder, true},
        {"writable by another group", sharedArchive, File(kOwner, kOtherGroup, 0660), ownFolder, false},
        {"writable by everyone", sharedArchive, File(kOwner, kShared, 0666), ownFolder, false},
        {"writable by everyone like the archive", File(kOwner, kShared, 0666), File(kOwner, kShared, 0666),
         ownFolder, true},
        {"another user's folder", privateArchive, ownBackup, Folder(kOther, kShared, 0755), false},
        {"a folder its group may write, the archive not", privateArchive, ownBackup, Folder(kOwner, kShared, 0775),
         false},
        {"a shared folder of the archive's group", sharedArchive, ownBackup, Folder(0, kShared, 02775), true},
        {"a shared folder of another group", sharedArchive, ownBackup, Folder(0, kOtherGroup, 02775), false},
        {"a folder everyone may write", privateArchive, ownBackup, Folder(0, 0, 0777), false},
        {"a sticky folder everyone may write", privateArchive, ownBackup, Folder(0, 0, 01777), true},
        {"another user's sticky folder", privateArchive, ownBackup, Folder(kOther, 0, 01777), false},
    };
    for (const Case& c : cases) {
        const std::string problem = BackupTrustProblem(c.archive, c.backup, c.folder);
        EXPECT_EQ(problem.empty(), c.trusted) << c.name << ": " << problem;
    }
}

}  // namespace
