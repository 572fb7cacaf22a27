#include "bootstrapper/update/extractor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/enum/enumerator.h"
#include "archive/handle/archive_manager.h"
#include "archive/io/archive_file.h"
#include "archive/open/archive_open.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/report/analytics_reporter.h"
#include "bootstrapper/update/file_writers.h"
#include "bootstrapper/ui_link/ui_controller.h"
#include "core/file/directory_tree.h"
#include "core/file/platform_tree.h"
#include "core/file/file_api.h"
#include "core/file/tree_folder.h"
#include "core/hash/md5.h"
#include "core/util/run_control.h"
#include "log/log_source.h"
#include "log/log_statement.h"
#include "platform/path_text.h"
#include "platform/user.h"

namespace Bootstrapper {

namespace {

constexpr mode_t kCreateMode = 0775;  // less the inherited mask; never o+w
constexpr uint32_t kNameBufferBytes = 1025;
constexpr uint32_t kEnumerateAll = 7;  // recursive, files and directories
constexpr uint32_t kViewFlags = 2;
// Staging folders whose descriptors are kept at once.
constexpr size_t kKeptFolders = 256;

hcy::log::LogSource& ExtractorLog() {
    static hcy::log::LogSource source("Extractor", 1, 0);
    return source;
}

// RAII for a descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The components of an archive name, or false when the name could reach
// outside the folder it is extracted into.
bool SplitName(const std::string& name, std::vector<std::string>* parts) {
    parts->clear();
    std::string current;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || IsSeparator(name[i])) {
            if (current.empty() || current == "." || current == "..") return false;
            parts->push_back(current);
            current.clear();
        } else {
            current += name[i];
        }
    }
    return !parts->empty();
}

// The extension from the last "." of a direct entry's name.
bool HasExtension(const char* name, const char* extension) {
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && std::strcmp(dot, extension) == 0;
}

Fd OpenDirectoryAt(int parent, const char* name) {
    return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Walks `parts` below `root` without following a link; invalid on failure.
Fd WalkDirectories(int root, const std::vector<std::string>& parts, size_t count) {
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i < count && current.Valid(); ++i) current = OpenDirectoryAt(current.Get(), parts[i].c_str());
    return current;
}

// Removes an entry of `dir`, a directory with its whole tree (the core's
// descriptor walk: bounded in depth, never following a link).
bool RemoveTreeAt(int dir, const char* name) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
    return Valdrex::File::DeleteTreeAt(dir, name, false);
}

// The names of the direct entries of a folder.
bool ListDirectory(int dir, std::vector<std::string>* names) {
    names->clear();
    DIR* listing = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) return false;
    ::rewinddir(listing);
    while (struct dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names->push_back(entry->d_name);
    }
    ::closedir(listing);
    return true;
}

bool EntryExists(int dir, const std::string& name) {
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The system's error in a log line.
std::string ErrnoText(int error) { return "errno=" + std::to_string(error) + " (" + std::strerror(error) + ")"; }

// The volume (or the user's quota on it) has no room left.
bool IsNoSpace(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace

Extractor::Extractor(HVARCHIVE archive, std::string targetDirectory, UiController* controller,
                     AnalyticsReporter* reporter)
    : archive_(archive), target_(std::move(targetDirectory)), controller_(controller), reporter_(reporter),
      rename_([](int dir, const char* from, const char* to) { return ::renameat(dir, from, dir, to); }) {}

Extractor::~Extractor() {
    CloseFolders();
    if (targetFd_ >= 0) ::close(targetFd_);
    if (ownsArchive_) VFileCloseArchive(archive_);
}

// The program's quit flag stops the entry reader's loads and checks, so it
// ends the extraction as the controller's quit does: a check cut short by
// it is no damage.
bool Extractor::QuitRequested() const {
    return (controller_ != nullptr && controller_->IsQuitRequested()) || Valdrex::RunControl::QuitRequested();
}

void Extractor::Report(const std::string& message, const std::string& information) {
    if (reporter_ != nullptr) reporter_->ReportError(kInvisibleErrorReport, message, information);
}

void Extractor::ReportCode(int32_t code, const std::string& information) {
    if (reporter_ != nullptr) reporter_->ReportErrorCode(kInvisibleErrorReport, code, information);
}

std::string Extractor::GetTempPath(const std::string& name) const {
    std::string path = target_;
    while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
    path += '/';
    size_t separator = name.find_first_of("/\\");
    if (separator == std::string::npos) return path + name + stageSuffix_;
    return path + name.substr(0, separator) + stageSuffix_ + name.substr(separator);
}

std::string Extractor::StagingPathOnDisk(const std::string& name) const {
    // Messages and error details name the file as the system knows it.
    std::string path = GetTempPath(name);
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(std::min(path.size(), target_.size())), path.end(), '\\',
                 '/');
    return path;
}

void Extractor::CreateParentDirectory(const std::string& fullPath, AnalyticsReporter* reporter) {
    const std::string directory = Platform::ParentFolder(fullPath, "/\\");
    if (directory.empty() || directory == "/") return;
    std::string reason;
    if (Platform::IsAdministrator()) {
        // The package's folder, like the target, only through root's links.
        const int fd = Valdrex::File::OpenTreeFolder(directory, &reason);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
    } else {
        if (Valdrex::File::CreateDirectory(directory.c_str(), true, false)) return;
        struct stat st;
        if (::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    }
    HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR) << "Failed to create parent directory. fullPath=" << fullPath
                                                   << " directory=" << directory
                                                   << (reason.empty() ? std::string() : " reason=" + reason);
    if (reporter != nullptr) reporter->ReportErrorCode(kInvisibleErrorReport, 50, directory);
    throw BootstrapperException(50, 0, {{"directory", directory}});
}

void Extractor::OpenTarget() {
    if (targetFd_ >= 0) return;
    if (Platform::IsAdministrator()) {
        // Name by name from "/", through root's links alone: a link that a
        // user left in the tree (the agent folder leading to a folder of
        // root's) must never receive what root extracts.
        std::string reason;
        targetFd_ = Valdrex::File::OpenTreeFolder(target_, &reason);
        if (targetFd_ < 0) {
            HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR)
                << "Failed to reach the target directory. directory=" << target_ << " reason=" << reason;
            ReportCode(50, target_);
            throw BootstrapperException(50, 0, {{"directory", target_}});
        }
        return;
    }
    if (!Valdrex::File::CreateDirectory(target_.c_str(), true, false)) {
        struct stat st;
        if (::stat(target_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            ReportCode(50, target_);
            throw BootstrapperException(50, 0, {{"directory", target_}});
        }
    }
    targetFd_ = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (targetFd_ < 0) {
        ReportCode(50, target_);
        throw BootstrapperException(50, 0, {{"directory", target_}});
    }
}

bool Extractor::OpenEnumerator(const std::string& subPath, Valdrex::Vellio::Enumerator** out) {
    *out = nullptr;
    if (!subPath.empty()) {
        HVARCHIVE view = 0;
        bool opened = VFileOpenArchiveView(archive_, subPath.c_str(), kViewFlags, &view);
        if (ownsArchive_) VFileCloseArchive(archive_);
        archive_ = opened ? view : 0;
        ownsArchive_ = opened;
    }
    if (archive_ == 0) return false;
    return VFileOpenArchiveEnumerator(archive_, "", kEnumerateAll, out) && *out != nullptr;
}

void Extractor::RemoveLeftovers(const std::set<std::string>& archiveNames) {
    std::vector<std::string> names;
    if (!ListDirectory(targetFd_, &names)) return;
    for (const char* extension : {".temp", ".trash"}) {
        for (const auto& name : names) {
            // A live entry of the package may end so too; it is replaced, not lost.
            if (HasExtension(name.c_str(), extension) && archiveNames.count(name) == 0) {
                RemoveTreeAt(targetFd_, name.c_str());
            }
        }
    }
}

std::string Extractor::SuffixFree(const std::set<std::string>& archiveNames, const char* extension) {
    // ".temp" unless a package entry's name plus it names another entry
    // ("foo" and "foo.temp"); then ".1.temp", ".2.temp", ...
    for (uint32_t n = 0;; ++n) {
        const std::string suffix = (n == 0 ? std::string() : "." + std::to_string(n)) + extension;
        bool collides = false;
        for (const auto& name : archiveNames) {
            if (archiveNames.count(name + suffix) != 0) {
                collides = true;
                break;
            }
        }
        if (!collides) return suffix;
    }
}

void Extractor::ExtractAll(const std::string& subPath) {
    OpenTarget();
    Valdrex::Vellio::Enumerator* enumerator = nullptr;
    if (!OpenEnumerator(subPath, &enumerator)) {
        HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR) << "Failed to open enumerator subpath for " << subPath;
        throw BootstrapperException(73);
    }
    struct Closer {
        Valdrex::Vellio::Enumerator* e;
        ~Closer() { VFileCloseArchiveEnumerator(e); }
    } closer{enumerator};
    // The staging and trash names are chosen against every top-level name
    // of the package, so none of them is ever taken for another.
    std::vector<Entry> entries;
    if (!ListEntries(enumerator, &entries)) return;
    std::set<std::string> topLevel;
    for (const Entry& entry : entries) {
        const size_t separator = entry.name.find_first_of("/\\");
        topLevel.insert(entry.name.substr(0, separator));
    }
    stageSuffix_ = SuffixFree(topLevel, ".temp");
    trashSuffix_ = SuffixFree(topLevel, ".trash");
    RemoveLeftovers(topLevel);
    // Whatever ends the extraction before the renames (a full disk, a file
    // that cannot be read, a quit) leaves no staging tree behind.
    try {
        ExtractAllToTemp(entries);
    } catch (...) {
        RemoveStaged();
        throw;
    }
    // Files without a stored MD5 were written unchecked: the package must
    // still pass the check they fall back to.
    if (!damaged_ && unchecked_ > 0 && uncheckedFallback_ && !QuitRequested() && !uncheckedFallback_()) damaged_ = true;
    if (damaged_ || QuitRequested()) {
        RemoveStaged();
        return;
    }
    if (stagedObserver_) stagedObserver_();

    for (int32_t attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        if (QuitRequested()) {
            RestoreReplaced();
            RemoveStaged();
            return;
        }
        try {
            RenameTempFiles();
            if (attempt >= 2) Report("Retry rename temporary files succeeded after failing", "");
            return;
        } catch (const BootstrapperException&) {
            if (attempt == kRenameAttempts) {
                // The old entries that were moved aside take their places
                // again: a failed update leaves the old tree, not a hole.
                RestoreReplaced();
                RemoveStaged();
                throw;
            }
            Valdrex::RunControl::SleepMs(kRenameRetryPauseMs);
        }
    }
}

bool Extractor::ListEntries(Valdrex::Vellio::Enumerator* enumerator, std::vector<Entry>* entries) {
    char name[kNameBufferBytes];
    while (!QuitRequested()) {
        int result = VFileEnumeratorNext(enumerator, name, sizeof(name));
        if (result == Valdrex::Vellio::ENUM_END) return true;
        if (result == Valdrex::Vellio::ENUM_FILE || result == Valdrex::Vellio::ENUM_DIRECTORY) {
            entries->push_back({name, result == Valdrex::Vellio::ENUM_DIRECTORY});
        } else {
            HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR)
                << "An error occurred while enumerating archive. result=" << result;
            char text[64];
            std::snprintf(text, sizeof(text), "Enumerate Archive Failure: %d", result);
            Report(text, "");
            throw BootstrapperException(54);
        }
    }
    return false;
}

void Extractor::ExtractAllToTemp(const std::vector<Entry>& entries) {
    // The reader loads the files and checks them against their stored MD5s
    // while this thread writes the ones before.
    std::vector<std::string> files;
    for (const Entry& entry : entries) {
        if (!entry.directory) files.push_back(entry.name);
    }
    EntryReader reader(archive_, std::move(files), EntryReader::SpareDigestThreads());
    reader.Start();
    // Declared after the reader: its writes end (and give their files
    // back) before the reader goes, also when this throws.
    FileWriters writers(FileWriters::SpareWriterThreads());
    writers.Start();
    writers_ = &writers;
    struct Forget {
        FileWriters** writers;
        ~Forget() { *writers = nullptr; }
    } forget{&writers_};
    size_t reached = 0;  // the files up to the entry at hand
    try {
        for (const Entry& entry : entries) {
            if (QuitRequested() || reader.Differs(nullptr)) break;
            // A write that failed ends the extraction at its file.
            if (writers.Failed(nullptr)) SettleWrites(&reached);
            if (entry.directory) {
                HCY_LOG(ExtractorLog(), hcy::log::LEVEL_DEBUG) << "Creating directory: " << entry.name;
                CreateTempDirectory(entry.name, &reached);
                continue;
            }
            ++reached;
            EntryReader::File* file = reader.Next();
            if (file == nullptr) break;  // a file before differed
            HCY_LOG(ExtractorLog(), hcy::log::LEVEL_DEBUG) << "Extracting file: " << entry.name;
            ExtractFileToTemp(*file, [&reader, file] { reader.Done(file); }, &reached);
        }
        SettleWrites(&reached);
    } catch (const BootstrapperException&) {
        // A file that differed from its MD5 ends the extraction before any
        // later failure, as if each file were checked before it is written.
        if (reader.DiffersBefore(reached, &damagedFile_)) {
            damaged_ = true;
            return;
        }
        throw;
    }
    CloseFolders();
    if (QuitRequested()) return;
    // A quit while the last checks run stops them: no difference was found.
    if (!reader.WaitChecked(&damagedFile_, &unchecked_) && !QuitRequested()) damaged_ = true;
}

void Extractor::CreateTempDirectory(const std::string& name, size_t* reached) {
    const std::string staging = StagingPathOnDisk(name);
    std::vector<std::string> parts;
    bool safe = SplitName(name, &parts);
    if (safe) {
        staged_.insert(parts[0]);
        parts[0] += stageSuffix_;
    }
    errno = 0;
    if (!safe || StagingFolder(parts, parts.size()) < 0) {
        const int error = safe ? errno : EINVAL;
        SettleWrites(reached);
        HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR) << "Failed to create temporary directory. relativePath=" << name
                                                      << " tempPath=" << staging << " " << ErrnoText(error);
        if (IsNoSpace(error)) ThrowNoSpace(staging);
        ReportCode(50, staging);
        throw BootstrapperException(50, 0, {{"directory", staging}});
    }
}

void Extractor::ThrowNoSpace(const std::string& information) {
    ReportCode(12, information);
    throw BootstrapperException(12);
}

void Extractor::SettleWrites(size_t* reached) {
    if (writers_ == nullptr) return;
    writers_->Drain();
    FileWriters::Failure failure;
    if (!writers_->Failed(&failure)) return;
    // Reported as the file's own failure, in its place: a file before it
    // that differed from its MD5 still comes first.
    *reached = failure.order + 1;
    HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR) << "Failed to write file on disk during extraction: "
                                                  << failure.path << " size=" << failure.size << " "
                                                  << ErrnoText(failure.error);
    if (IsNoSpace(failure.error)) ThrowNoSpace(failure.path);
    ReportCode(52, failure.path);
    throw BootstrapperException(52, 0, {{"file", failure.path}});
}

void Extractor::ExtractFileToTemp(const EntryReader::File& file, std::function<void()> done, size_t* reached) {
    const std::string& name = file.name;
    const std::string staging = StagingPathOnDisk(name);
    std::vector<std::string> parts;
    if (!SplitName(name, &parts)) {
        SettleWrites(reached);
        HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR) << "Refused an archive name outside the target folder: " << name;
        ReportCode(51, name);
        throw BootstrapperException(51, 0, {{"file", staging}});
    }
    staged_.insert(parts[0]);
    parts[0] += stageSuffix_;

    if (!file.loaded) {
        SettleWrites(reached);
        HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR) << "Tried to extract file from archive, but failed. file=" << name;
        ReportCode(53, name);
        throw BootstrapperException(53);
    }

    errno = 0;
    const int dir = StagingFolder(parts, parts.size() - 1);
    if (dir < 0) {
        const int error = errno;
        SettleWrites(reached);
        const std::string directory = Platform::ParentFolder(staging);
        HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR) << "Failed to create parent directory. fullPath=" << staging
                                                      << " directory=" << directory << " " << ErrnoText(error);
        if (IsNoSpace(error)) ThrowNoSpace(directory);
        ReportCode(50, directory);
        throw BootstrapperException(50, 0, {{"directory", directory}});
    }

    // The writes still under way take room the volume does not show yet;
    // near the limit they are waited for, and the volume asked again. The
    // writes are counted before the volume is asked: one that ends between
    // the two is then counted twice, never missed.
    struct statvfs vfs;
    bool roomy = true;
    uint64_t available = 0;
    for (int look = 0; look < 2; ++look) {
        const uint64_t pending = writers_ != nullptr ? writers_->PendingBytes() : 0;
        if (::fstatvfs(dir, &vfs) != 0) break;
        available = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
        roomy = available >= file.size && available - file.size >= pending;
        if (roomy || pending == 0) break;
        SettleWrites(reached);
    }
    if (!roomy) {
        SettleWrites(reached);
        HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR) << "Not enough free space to extract a file. file=" << staging
                                                      << " size=" << file.size << " free=" << available;
        ThrowNoSpace(std::to_string(file.size));
    }

    Fd out(::openat(dir, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    kCreateMode));
    if (out.Valid()) Valdrex::File::PlatformTree::NewFileTakesKind(dir, out.Get());
    if (!out.Valid() || ::ftruncate(out.Get(), static_cast<off_t>(file.size)) != 0) {
        const int error = errno;
        SettleWrites(reached);
        HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR)
            << "Failed to create file on disk during extraction: " << staging << " " << ErrnoText(error);
        if (IsNoSpace(error)) ThrowNoSpace(staging);
        ReportCode(51, staging);
        throw BootstrapperException(51, 0, {{"file", staging}});
    }
    FileWriters::Job job;
    job.fd = out.Release();
    job.data = static_cast<const uint8_t*>(file.data);
    job.size = file.size;
    job.order = file.index;
    job.path = staging;
    job.done = std::move(done);
    writers_->Submit(std::move(job));
    ++extracted_;
}

int Extractor::StagingFolder(const std::vector<std::string>& parts, size_t count) {
    // Each staging folder is walked to once: its descriptor is kept while
    // the staging lasts, and the folders below it are reached from it.
    if (count == 0) return targetFd_;
    std::string key;
    for (size_t i = 0; i < count; ++i) (key += parts[i]) += '/';
    auto found = folders_.find(key);
    if (found != folders_.end()) return found->second;
    if (folders_.size() >= kKeptFolders) CloseFolders();
    const int parent = StagingFolder(parts, count - 1);
    if (parent < 0) return -1;
    const char* name = parts[count - 1].c_str();
    Fd dir = OpenDirectoryAt(parent, name);
    if (!dir.Valid() && errno == ENOENT) {
        if (::mkdirat(parent, name, kCreateMode) == 0) {
            Valdrex::File::PlatformTree::NewFolderTakesKind(parent, name);
        } else if (errno != EEXIST) {
            return -1;
        }
        dir = OpenDirectoryAt(parent, name);
    }
    if (!dir.Valid()) return -1;
    const int fd = dir.Release();
    folders_.emplace(std::move(key), fd);
    return fd;
}

void Extractor::CloseFolders() {
    for (const auto& folder : folders_) ::close(folder.second);
    folders_.clear();
}

void Extractor::RemoveStaged() {
    CloseFolders();
    for (const auto& name : staged_) {
        const std::string staging = name + stageSuffix_;
        if (!RemoveTreeAt(targetFd_, staging.c_str())) {
            HCY_LOG(ExtractorLog(), hcy::log::LEVEL_WARNING)
                << "Failed to remove a staging tree. path=" << target_ << "/" << staging << " " << ErrnoText(errno);
        }
    }
}

void Extractor::RestoreReplaced() {
    for (const auto& name : staged_) {
        const std::string trash = name + trashSuffix_;
        if (EntryExists(targetFd_, name) || !EntryExists(targetFd_, trash)) continue;
        if (rename_(targetFd_, trash.c_str(), name.c_str()) != 0) {
            HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR)
                << "Failed to put a replaced entry back. path=" << target_ << "/" << name << " " << ErrnoText(errno);
        }
    }
}

void Extractor::RenameTempFiles() {
    // Only what this extraction staged moves: a package entry whose name
    // ends like a staging or trash name is never taken for one.
    bool ok = true;
    for (const auto& name : staged_) {
        if (!ok) break;
        if (EntryExists(targetFd_, name) && EntryExists(targetFd_, name + stageSuffix_)) {
            const std::string trash = name + trashSuffix_;
            RemoveTreeAt(targetFd_, trash.c_str());
            ok = rename_(targetFd_, name.c_str(), trash.c_str()) == 0;
        }
    }
    if (!ok) {
        Report("Rename Conflicting Files Failure", target_);
        throw BootstrapperException(55);
    }
    for (const auto& name : staged_) {
        if (!ok) break;
        const std::string staging = name + stageSuffix_;
        if (EntryExists(targetFd_, staging)) ok = rename_(targetFd_, staging.c_str(), name.c_str()) == 0;
    }
    if (!ok) {
        Report("Rename Temp Files Failure", target_);
        throw BootstrapperException(55);
    }
    for (const auto& name : staged_) RemoveTreeAt(targetFd_, (name + trashSuffix_).c_str());
}

bool Extractor::Verify(const std::string& subPath) {
    try {
        OpenTarget();
    } catch (const BootstrapperException&) {
        return false;
    }
    Valdrex::Vellio::Enumerator* enumerator = nullptr;
    if (!OpenEnumerator(subPath, &enumerator)) return false;
    bool result = VerifyAll(enumerator);
    VFileCloseArchiveEnumerator(enumerator);
    return result;
}

bool Extractor::VerifyAll(Valdrex::Vellio::Enumerator* enumerator) {
    char name[kNameBufferBytes];
    while (!QuitRequested()) {
        int result = VFileEnumeratorNext(enumerator, name, sizeof(name));
        if (result == Valdrex::Vellio::ENUM_END) return true;
        if (result == Valdrex::Vellio::ENUM_FILE) {
            if (!IsEntryUpToDate(name)) {
                Report("Verify File failure", name);
                return false;
            }
        } else if (result == Valdrex::Vellio::ENUM_DIRECTORY) {
            std::vector<std::string> parts;
            if (!SplitName(name, &parts) || !WalkDirectories(targetFd_, parts, parts.size()).Valid()) {
                Report("No Directory Found", name);
                return false;
            }
        } else {
            HCY_LOG(ExtractorLog(), hcy::log::LEVEL_ERROR) << "Error while enumerating archive: " << result;
            return false;
        }
    }
    return true;
}

bool Extractor::IsEntryUpToDate(const std::string& name) {
    std::vector<std::string> parts;
    if (!SplitName(name, &parts)) return false;
    Fd dir = WalkDirectories(targetFd_, parts, parts.size() - 1);
    if (!dir.Valid()) return false;
    Fd in(::openat(dir.Get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!in.Valid() || ::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    Valdrex::Hash::MD5Context context;
    Valdrex::Hash::MD5Init(&context);
    uint64_t loaded = 0;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(in.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        Valdrex::Hash::MD5Update(&context, buffer, static_cast<size_t>(n));
        loaded += static_cast<uint64_t>(n);
    }
    uint8_t local[16];
    Valdrex::Hash::MD5Final(&context, local);

    HVFILE file = nullptr;
    if (VFileOpenFile(archive_, name.c_str(), 0, &file) == 0 || file == nullptr) return false;
    uint8_t stored[16];
    bool hasDigest = VFileGetFileMD5(file, stored);
    bool sameSize = VFileGetFileSize(file) >= 0 && static_cast<uint64_t>(VFileGetFileSize(file)) == loaded;
    VFileCloseFile(file);
    return sameSize && hasDigest && std::memcmp(local, stored, sizeof(local)) == 0;
}

}  // namespace Bootstrapper
