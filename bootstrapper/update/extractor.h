// Copies every file and directory of an open package archive into a target
// folder so that the new tree replaces the old one in a few moves: each
// top-level entry is staged under its name plus ".temp", old entries that
// conflict are moved aside to ".trash", the staged ones take their live
// names and the old ones are deleted. When the package itself holds a
// name that a staging or trash name would take ("foo" beside "foo.temp"),
// the suffixes become ".1.temp" and ".1.trash" (and so on) for that
// extraction; leftovers of an interrupted one are removed first, but never
// an entry the package holds. An extraction that fails or is quit removes
// its staging trees and puts back what it had moved aside, so the old tree
// stays whole; a full volume (also one found only when a write fails) is
// the full-disk error 12, and every failure's log line names the file and
// the system's error. Also checks an installed tree against the
// archive by size and MD5. Every file is compared with the MD5 the
// archive stores for it (entry_reader.h: read and checked on threads of
// their own while the files before are written), and nothing is renamed
// unless all matched.
//
// Names come from a downloaded archive, so none may leave the target
// folder: a name that is absolute or has an empty, "." or ".." component
// is refused. Every file and folder is reached with openat relative to the
// target folder, O_NOFOLLOW on each component, so no link planted in the
// tree redirects a write. A run with root's rights reaches the target
// folder itself (and the package's folder) the same way, name by name from
// "/" through root's links alone (core/file/tree_folder.h), so a link that
// a user put in its place fails the extraction (error 50) instead of
// taking root's files elsewhere. The archive keeps no file modes: files are made
// 0775 and folders 0775 less the inherited mask (programs stay runnable,
// nothing is writable by other users).
//
// One extractor serves one download attempt on the "Bootstrapper" thread;
// the controller's quit flag is read between entries.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/handle/archive_handle.h"
#include "bootstrapper/update/entry_reader.h"
#include "bootstrapper/update/file_writers.h"

namespace Valdrex {
namespace Vellio {
class Enumerator;
}
}  // namespace Valdrex

namespace Bootstrapper {

class AnalyticsReporter;
class UiController;

constexpr int32_t kRenameAttempts = 6;
constexpr uint32_t kRenameRetryPauseMs = 250;

class Extractor {
public:
    // renameat of two names inside one folder; 0 on success.
    using RenameFunction = std::function<int(int directory, const char* from, const char* to)>;

    // `controller` and `reporter` may be null (no quit, no reports).
    Extractor(HVARCHIVE archive, std::string targetDirectory, UiController* controller, AnalyticsReporter* reporter);
    ~Extractor();
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    // Stages, then renames into place; throws BootstrapperException. A
    // file that differs from its stored MD5 ends the extraction as damaged
    // (IsDamaged) with nothing renamed and the staged entries removed.
    void ExtractAll(const std::string& subPath);
    bool IsDamaged() const { return damaged_; }
    // The file that differed; empty when the fallback check failed.
    const std::string& GetDamagedFile() const { return damagedFile_; }
    // Asked once staging is done when some file had no stored MD5 to be
    // checked against; false makes the extraction damaged. Unset, such
    // files are taken as they are.
    void SetUncheckedFallback(std::function<bool()> check) { uncheckedFallback_ = std::move(check); }
    // Every archive entry is on disk and equal.
    bool Verify(const std::string& subPath);
    int32_t GetExtractedCount() const { return extracted_; }

    // The staging path of an archive name: Contents/MacOS/Agent stages as
    // <target>/Contents.temp/MacOS/Agent, Info.txt as <target>/Info.txt.temp.
    std::string GetTempPath(const std::string& name) const;
    // The same with "/" between all its components.
    std::string StagingPathOnDisk(const std::string& name) const;

    // Creates the folder part of `fullPath` with its parents; throws 50.
    static void CreateParentDirectory(const std::string& fullPath, AnalyticsReporter* reporter);

    void SetRenameForTesting(RenameFunction rename) { rename_ = std::move(rename); }
    // Called once every entry is staged, before the renames.
    void SetStagedObserver(std::function<void()> observer) { stagedObserver_ = std::move(observer); }

private:
    bool QuitRequested() const;
    void Report(const std::string& message, const std::string& information);
    void ReportCode(int32_t code, const std::string& information);
    bool OpenEnumerator(const std::string& subPath, Valdrex::Vellio::Enumerator** out);
    void OpenTarget();
    struct Entry {
        std::string name;
        bool directory;
    };
    // False when the user quit; throws 54 on an enumeration error.
    bool ListEntries(Valdrex::Vellio::Enumerator* enumerator, std::vector<Entry>* entries);
    static std::string SuffixFree(const std::set<std::string>& archiveNames, const char* extension);
    void RemoveLeftovers(const std::set<std::string>& archiveNames);
    void ExtractAllToTemp(const std::vector<Entry>& entries);
    // Creates the file's staging file and hands it to the writers; `done`
    // runs once its bytes are written (or passed over). `*reached` is the
    // count of files up to the failing one when it throws.
    void ExtractFileToTemp(const EntryReader::File& file, std::function<void()> done, size_t* reached);
    void CreateTempDirectory(const std::string& name, size_t* reached);
    // Waits for the writes under way; throws the earliest write failure as
    // its file's error (and sets `*reached` to that file).
    void SettleWrites(size_t* reached);
    bool VerifyAll(Valdrex::Vellio::Enumerator* enumerator);
    bool IsEntryUpToDate(const std::string& name);
    void RenameTempFiles();
    // Removes every staging tree of this extraction.
    void RemoveStaged();
    // Moves the old entries that went to their trash names back where no
    // staged entry took their place.
    void RestoreReplaced();
    // Reports and throws the full-disk error (12).
    [[noreturn]] void ThrowNoSpace(const std::string& information);
    // The staging folder of the first `count` name components (made when
    // missing, no link followed), kept open; -1 when it cannot be reached.
    int StagingFolder(const std::vector<std::string>& parts, size_t count);
    void CloseFolders();

    HVARCHIVE archive_;
    bool ownsArchive_ = false;  // a view opened by OpenEnumerator
    std::string target_;
    UiController* controller_;
    AnalyticsReporter* reporter_;
    int32_t extracted_ = 0;
    int targetFd_ = -1;
    RenameFunction rename_;
    std::function<void()> stagedObserver_;
    std::function<bool()> uncheckedFallback_;
    bool damaged_ = false;
    std::string damagedFile_;
    int32_t unchecked_ = 0;
    std::unordered_map<std::string, int> folders_;
    FileWriters* writers_ = nullptr;  // while the files are staged
    // Top-level names staged, and the suffixes of their staging and trash
    // names (".temp" and ".trash" unless the package holds such a name).
    std::set<std::string> staged_;
    std::string stageSuffix_ = ".temp";
    std::string trashSuffix_ = ".trash";
};

}  // namespace Bootstrapper
