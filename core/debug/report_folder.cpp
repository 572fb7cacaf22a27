#include "core/debug/report_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folders.h"
#include "platform/trusted_path.h"
#include "platform/user.h"

namespace Valdrex {
namespace Debug {
namespace {

constexpr int kMaxNumberedNames = 99;

// A bounded text built with plain stores, for the crash path.
class Text {
public:
    Text(char* out, size_t size) : m_out(out), m_size(size) {
        if (m_size > 0) m_out[0] = '\0';
    }
    Text& Add(const char* text) {
        for (; text != nullptr && *text != '\0'; ++text) Put(*text);
        return *this;
    }
    Text& AddNumber(unsigned value) {
        char digits[12];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && n < 12);
        while (n > 0) Put(digits[--n]);
        return *this;
    }
    bool Fits() const { return !m_overflow && m_size > 0; }

private:
    void Put(char c) {
        if (m_length + 1 >= m_size) {
            m_overflow = true;
            return;
        }
        m_out[m_length++] = c;
        m_out[m_length] = '\0';
    }
    char* m_out;
    size_t m_size;
    size_t m_length = 0;
    bool m_overflow = false;
};

// A report folder may be used when root, this process or the user the run
// acts for owns it and nobody else may add to it (a sticky folder only
// lets them add names, which O_EXCL never reuses).
bool IsUsableFolder(const struct stat& st, uid_t user) {
    if (!S_ISDIR(st.st_mode)) return false;
    const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid() || st.st_uid == user;
    const bool othersWrite = (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
    return owner && !othersWrite;
}

// The folder `path` as the trusted-path rule reaches it, and its link-free
// path in `resolved`.
int OpenBase(const std::string& path, uid_t user, std::string* resolved, std::string* reason) {
    std::string real;
    if (!Platform::CheckTrustedPath(path, user, &real, reason)) return -1;
    const int fd = Platform::OpenTrustedFolder(real, user, reason);
    if (fd >= 0) *resolved = real;
    return fd;
}

}  // namespace

ReportFolders ChooseReportFolders(const std::string& holder, std::string* reason) {
    ReportFolders places;
    const uid_t user = Platform::UserId();
    std::string why;
    std::string resolved;
    if (holder.empty()) {
        why = "no folder holds the program";
    } else {
        // Reached by descriptor, name by name from "/", through trusted
        // links alone (root's for a run with root's rights), so the folder
        // checked is the folder kept.
        places.preferred.baseFd = OpenBase(holder, user, &resolved, &why);
        if (places.preferred.baseFd >= 0) {
            places.preferred.basePath = resolved;
            places.preferred.names[0] = "Errors";
            places.preferred.count = 1;
            places.preferred.user = user;
        }
    }
    if (reason != nullptr) *reason = places.preferred.Valid() ? std::string() : why;

    std::string cache;
    std::string cacheResolved;
    if (Platform::FindFolder(Platform::Folder::Caches, true, &cache, nullptr)) {
        places.fallback.baseFd = OpenBase(cache, user, &cacheResolved, nullptr);
        if (places.fallback.baseFd >= 0) {
            places.fallback.basePath = cacheResolved;
            places.fallback.names[0] = "Halcyra";
            places.fallback.names[1] = "Errors";
            places.fallback.count = 2;
            places.fallback.user = user;
        }
    }
    return places;
}

int OpenReportFolder(const ReportFolder& place, char* path, size_t size) {
    if (!place.Valid() || path == nullptr || size == 0) return -1;
    const int savedErrno = errno;
    Text text(path, size);
    text.Add(place.basePath.c_str());
    int current = ::fcntl(place.baseFd, F_DUPFD_CLOEXEC, 0);
    for (int i = 0; i < place.count && current >= 0; ++i) {
        const char* name = place.names[i];
        // Private in the cache; readable beside the program, where the
        // error reporter of the user a root run acts for reads it.
        const mode_t mode = place.count > 1 ? 0700 : 0755;
        if (::mkdirat(current, name, mode) != 0 && errno != EEXIST) {
            ::close(current);
            current = -1;
            break;
        }
        const int next = ::openat(current, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(current);
        current = next;
        struct stat st;
        if (current >= 0 && (::fstat(current, &st) != 0 || !IsUsableFolder(st, place.user))) {
            ::close(current);
            current = -1;
        }
        if (current >= 0) text.Add(place.basePath == "/" && i == 0 ? "" : "/").Add(name);
    }
    if (current >= 0 && !text.Fits()) {
        ::close(current);
        current = -1;
    }
    errno = savedErrno;
    return current;
}

int OpenAnyReportFolder(const ReportFolders& places, char* path, size_t size) {
    const int preferred = OpenReportFolder(places.preferred, path, size);
    return preferred >= 0 ? preferred : OpenReportFolder(places.fallback, path, size);
}

int CreateReportFile(int folderFd, const char* folderPath, const char* stem, const char* extension, char* path,
                     size_t size) {
    if (folderFd < 0 || folderPath == nullptr || stem == nullptr || path == nullptr || size == 0) return -1;
    const int savedErrno = errno;
    int fd = -1;
    for (int n = 1; n <= kMaxNumberedNames && fd < 0; ++n) {
        char name[256];
        Text nameText(name, sizeof name);
        nameText.Add(stem);
        if (n > 1) nameText.Add(" ").AddNumber(static_cast<unsigned>(n));
        nameText.Add(extension);
        if (!nameText.Fits()) break;
        // O_NONBLOCK: a FIFO planted at the name must never hold the report
        // (O_EXCL refuses it anyway; this covers a kernel that would not).
        fd = ::openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
        if (fd >= 0) {
            Text full(path, size);
            full.Add(folderPath).Add("/").Add(name);
            if (!full.Fits()) {
                ::unlinkat(folderFd, name, 0);
                ::close(fd);
                fd = -1;
                break;
            }
        }
    }
    errno = savedErrno;
    return fd;
}

int OpenReportLogForAppend(int folderFd, const char* folderPath, const char* name, char* path, size_t size) {
    if (folderFd < 0 || folderPath == nullptr || name == nullptr || path == nullptr || size == 0) return -1;
    const int savedErrno = errno;
    int fd = ::openat(folderFd, name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
                    (st.st_mode & 022) != 0)) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        Text full(path, size);
        full.Add(folderPath).Add("/").Add(name);
        errno = savedErrno;
        return fd;
    }
    char stem[256];
    Text stemText(stem, sizeof stem);
    stemText.Add(name);
    const char* dot = std::strrchr(stem, '.');
    const char* extension = std::strrchr(name, '.');
    if (dot != nullptr && dot != stem) stem[dot - stem] = '\0';
    else extension = "";
    errno = savedErrno;
    return stemText.Fits() ? CreateReportFile(folderFd, folderPath, stem, extension, path, size) : -1;
}

}  // namespace Debug
}  // namespace Valdrex
