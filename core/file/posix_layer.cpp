#include "core/file/posix_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/file/platform_tree.h"
#include "core/file/file_error.h"
#include "platform/path_text.h"
#include "platform/trusted_path.h"
#include "platform/user.h"

namespace Valdrex {
namespace File {
namespace {

constexpr int64_t kSecondsTo2000 = 946684800;
constexpr int64_t kNanos = 1000000000;
constexpr uint32_t kCopyChunk = 10485760;

std::atomic<bool> g_lockSwitch{false};
std::atomic<LowerStackProvider> g_lowerProvider{nullptr};

// ---- small helpers ------------------------------------------------------

std::string Normalize(const char* path) {
    std::string s = path ? path : "";
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

Time::Timestamp ToTimestamp(int64_t seconds) {
    // Saturate instead of overflowing for absurd file times.
    const int64_t s = seconds - kSecondsTo2000;
    if (s > INT64_MAX / kNanos) return INT64_MAX;
    if (s < INT64_MIN / kNanos) return INT64_MIN;
    return s * kNanos;
}

int64_t TimestampToSeconds(Time::Timestamp t) {
    // Floor division, then back to the 1970 epoch in 64 bits.
    int64_t q = t / kNanos;
    if (t % kNanos < 0) --q;
    return q + kSecondsTo2000;
}

const char* HandlePath(const FileHandle* h) { return h && h->path ? h->path : ""; }

// errno + 100 in the code word, errno in the system-error word. The
// message names the operation, then "(%d) - %s" with errno and the path.
void FailErrno(int err, const char* operation, const char* what) {
    SetSystemError(err);
    RecordFileError(err + 100, ERROR_SOURCE_POSIX, "%s (%d) - %s", operation, err, what);
}

// Dispatches through the whole process-wide stack.
bool DispatchTop(OperationBlock* block) {
    Layer* top = nullptr;
    AcquireStack(&top);
    bool ok = Dispatch(&top, block);
    ReleaseLayer(top);
    return ok;
}

bool DispatchLower(OperationBlock* block) {
    Layer* lower = nullptr;
    AcquireLowerStack(&lower);
    bool ok = Dispatch(&lower, block);
    ReleaseLayer(lower);
    return ok;
}

void FillFromStat(FileHandle* h, const struct stat& st) {
    const bool keepSizes = h->extension && *static_cast<const uintptr_t*>(h->extension) != 0;
    if (!keepSizes) {
        h->info.size = st.st_size;
        h->info.size2 = st.st_size;
    }
    h->info.time1 = ToTimestamp(st.st_mtime);
    h->info.modificationTime = h->info.time1;
    h->info.type = S_ISDIR(st.st_mode) ? PATH_DIRECTORY : PATH_FILE;
    h->info.attributes = S_ISDIR(st.st_mode) ? ATTRIBUTE_DIRECTORY : ATTRIBUTE_FILE;
    h->infoValid = 1;
}

void Refresh(FileHandle* h) {
    if (h->infoValid && !(h->openFlags & OPEN_SHARE_WRITE)) return;
    h->infoValid = 0;
    struct stat st;
    if (fstat(h->descriptor, &st) != 0) {
        h->info.type = PATH_NONE;
        return;
    }
    FillFromStat(h, st);
}

FileHandle* NewHandle(const std::string& path, uint32_t flags) {
    void* mem = ::operator new(sizeof(FileHandle) + path.size() + 1, std::nothrow);
    if (!mem) return nullptr;
    FileHandle* h = new (mem) FileHandle;
    h->path = reinterpret_cast<char*>(h + 1);
    std::memcpy(h->path, path.c_str(), path.size() + 1);
    h->openFlags = flags;
    return h;
}

void FreeHandle(FileHandle* h) {
    h->~FileHandle();
    ::operator delete(h);
}

// ---- handlers -----------------------------------------------------------

bool OpVolumeSupportsSparse(Layer**, OperationBlock*) { return false; }

bool OpSetCurrentDirectory(Layer**, OperationBlock* b) {
    if (!b->path) {
        SetErrorCode(8);
        return false;
    }
    return chdir(Normalize(b->path).c_str()) == 0;
}

bool OpClose(Layer**, OperationBlock* b) {
    FileHandle* h = b->handle;
    if (!h) {
        SetErrorCode(8);
        return false;
    }
    if (h->descriptor >= 0) close(h->descriptor);
    h->descriptor = -1;
    // A handle with an extension belongs to the layer that made it, or,
    // once that layer has left the stack, to the function it left behind.
    if (!h->extension) {
        FreeHandle(h);
        b->handle = nullptr;
    } else if (auto close = static_cast<HandleExtension*>(h->extension)->orphanClose) {
        close(h);
        b->handle = nullptr;
    }
    return true;
}

bool OpReserved(Layer**, OperationBlock*) {
    SetErrorCode(9);
    return false;
}

bool OpGetCurrentDirectory(Layer**, OperationBlock* b) {
    if (!b->outBuffer || b->outCapacity == 0) {
        SetErrorCode(8);
        return false;
    }
    b->outBuffer[0] = '\0';
    if (!getcwd(b->outBuffer, b->outCapacity)) {
        b->outBuffer[0] = '\0';
        FailErrno(errno, "Posix GetCurrentDirectory", "");
        return false;
    }
    return true;
}

// Reports one entry; false stops the walk.
bool Report(OperationBlock* b, const std::string& dir, const char* name, bool isDir) {
    EnumerateEntry e{dir.c_str(), name, b->userData, static_cast<uint8_t>(isDir ? 1 : 0)};
    return b->callback(&e);
}

bool OpEnumerateDirectory(Layer**, OperationBlock* b) {
    const std::string dir = Normalize(b->path);
    if (!b->callback) {
        SetErrorCode(8);
        return false;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        FailErrno(errno, "Posix ProcessDirFast", dir.c_str());
        return false;
    }
    const bool noFollow = b->flags != 0;
    bool ok = true;
    while (struct dirent* ent = readdir(d)) {
        const char* name = ent->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const std::string full = dir + "/" + name;
        int kind = PATH_NONE;
        switch (ent->d_type) {
            case DT_DIR: kind = PATH_DIRECTORY; break;
            case DT_REG: kind = PATH_FILE; break;
            case DT_LNK:
                if (noFollow) {
                    kind = PATH_FILE;
                } else if (char* real = realpath(full.c_str(), nullptr)) {
                    OperationBlock t;
                    t.op = FILEOP_GET_PATH_TYPE;
                    t.path = real;
                    t.info = &t.infoBuffer;
                    if (DispatchTop(&t)) kind = t.infoBuffer.type;
                    std::free(real);
                }
                break;
            case DT_UNKNOWN: {
                // Without following links when asked, so a walk that must
                // stay inside its tree sees a link as a link.
                struct stat st;
                const int rc = noFollow ? lstat(full.c_str(), &st) : stat(full.c_str(), &st);
                if (rc != 0) {
                    FailErrno(errno, "Posix ProcessDirFast", full.c_str());
                    closedir(d);
                    return false;
                }
                if (S_ISDIR(st.st_mode)) kind = PATH_DIRECTORY;
                else if (S_ISREG(st.st_mode) || (noFollow && S_ISLNK(st.st_mode))) kind = PATH_FILE;
                break;
            }
            default: break;
        }
        if (kind != PATH_FILE && kind != PATH_DIRECTORY) continue;
        if (!Report(b, dir, name, kind == PATH_DIRECTORY)) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
}

bool OpGetPathType(Layer**, OperationBlock* b) {
    FileInfo* info = b->info ? b->info : &b->infoBuffer;
    struct stat st;
    if (!b->path || stat(Normalize(b->path).c_str(), &st) != 0) info->type = PATH_NONE;
    else info->type = S_ISDIR(st.st_mode) ? PATH_DIRECTORY : PATH_FILE;
    return true;
}

bool OpFlush(Layer**, OperationBlock* b) {
    if (!b->handle) return false;
    return fsync(b->handle->descriptor) == 0;
}

bool OpGetInfo(Layer**, OperationBlock* b) {
    if (b->path) {
        FileInfo* info = b->info ? b->info : &b->infoBuffer;
        struct stat st;
        if (stat(Normalize(b->path).c_str(), &st) != 0) {
            info->type = PATH_NONE;
            SetErrorCode(8);
            return false;
        }
        const bool dir = S_ISDIR(st.st_mode);
        info->name = nullptr;
        info->size = st.st_size;
        info->size2 = st.st_size;
        info->attributes = dir ? ATTRIBUTE_DIRECTORY : ATTRIBUTE_FILE;
        info->time1 = ToTimestamp(st.st_mtime);
        info->modificationTime = info->time1;
        info->type = dir ? PATH_DIRECTORY : PATH_FILE;
        info->isRegular = S_ISREG(st.st_mode) ? 1 : 0;
        return true;
    }
    if (FileHandle* h = b->handle) {
        Refresh(h);
        if (!h->info.name) h->info.name = h->path;
        b->info = &h->info;
        return h->infoValid != 0;
    }
    SetErrorCode(8);
    return false;
}

bool OpGetFreeSpace(Layer**, OperationBlock* b) {
    std::string p = Normalize(b->path);
    if (p.empty()) {
        SetErrorCode(8);
        return false;
    }
    for (;;) {
        struct statvfs sv;
        if (statvfs(p.c_str(), &sv) == 0) {
            b->value = static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
            return true;
        }
        // Measure the nearest existing ancestor instead.
        const size_t sep = p.find_last_of('/');
        if (sep == std::string::npos) break;
        std::string cut = p.substr(0, sep == 0 ? 1 : sep);
        if (cut.size() >= p.size()) break;  // "/" itself failed
        p = cut;
    }
    SetErrorCode(8);
    return false;
}

bool OpGetPosition(Layer**, OperationBlock* b) {
    if (!b->handle) {
        SetErrorCode(8);
        return false;
    }
    const off_t pos = lseek(b->handle->descriptor, 0, SEEK_CUR);
    if (pos < 0) {
        SetErrorCode(8);
        return false;
    }
    b->value = pos;
    return true;
}

int64_t RootLength(const char* path) {
    if (!path || !IsSeparator(path[0])) return 0;
    const size_t len = std::strlen(path);
    if (len >= 9 && strncasecmp(path + 1, "Volumes", 7) == 0 && IsSeparator(path[8])) {
        for (size_t i = 9; i < len; ++i) {
            if (IsSeparator(path[i])) return static_cast<int64_t>(i + 1);
        }
        return static_cast<int64_t>(len);
    }
    return 1;
}

bool OpGetRootLength(Layer**, OperationBlock* b) {
    b->value = RootLength(b->path);
    return true;
}

bool OpIsAbsolute(Layer**, OperationBlock* b) { return b->path && IsSeparator(b->path[0]); }

bool OpIsReadOnly(Layer**, OperationBlock* b) {
    OperationBlock t;
    t.op = FILEOP_GET_PATH_TYPE;
    t.path = b->path;
    t.info = &t.infoBuffer;
    if (!b->path || !DispatchLower(&t) || t.infoBuffer.type != PATH_FILE) {
        SetErrorCode(8);
        return false;
    }
    // The path type calls a pipe a file too, and the open below refuses
    // one: that would read as a read-only file.
    struct stat st;
    if (stat(Normalize(b->path).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        SetErrorCode(8);
        return false;
    }
    OperationBlock o;
    o.op = FILEOP_OPEN;
    o.path = b->path;
    o.flags = OPEN_EXISTING | OPEN_SHARE_WRITE | OPEN_WRITE;
    if (!DispatchLower(&o)) return true;
    OperationBlock c;
    c.op = FILEOP_CLOSE;
    c.handle = o.handle;
    DispatchLower(&c);
    SetErrorCode(8);
    return false;
}

// Removes "./", "x/../" and doubled separators; keeps a leading "//" and a
// final ".." without separator; "/." at the end loses its '.'.
std::string CollapsePath(const std::string& s) {
    std::string out;
    size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        out = "/";
        i = 1;
    }
    // Starts of the components kept in `out`, so "../" can drop the last.
    std::vector<size_t> starts;
    bool passedFirst = false;
    while (i < s.size()) {
        size_t end = s.find('/', i);
        const bool slash = end != std::string::npos;
        if (!slash) end = s.size();
        const std::string comp = s.substr(i, end - i);
        i = slash ? end + 1 : end;
        if (slash && comp == ".") continue;
        if (slash && comp.empty()) {
            if (passedFirst) continue;
            out += '/';
            continue;
        }
        if (slash && comp == "..") {
            if (!starts.empty() && out.compare(starts.back(), 3, "../") != 0) {
                out.erase(starts.back());
                starts.pop_back();
                continue;
            }
            if (out == "/") continue;  // nothing above the root
        }
        passedFirst = true;
        starts.push_back(out.size());
        out += comp;
        if (slash) out += '/';
    }
    if (out.size() >= 3 && out.compare(out.size() - 2, 2, "/.") == 0) out.pop_back();
    return out;
}

std::string ResolveLinks(const std::string& text) {
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find('/', i);
        const bool slash = end != std::string::npos;
        end = slash ? end + 1 : text.size();
        std::string attempt = result + text.substr(i, end - i);
        i = end;
        char* real = realpath(attempt.c_str(), nullptr);
        if (real) {
            result = real;
            std::free(real);
            if ((slash || (!attempt.empty() && attempt.back() == '/')) &&
                (result.empty() || result.back() != '/'))
                result += '/';
        } else {
            result = attempt;
        }
    }
    return result;
}

bool OpGetFullPath(Layer**, OperationBlock* b) {
    if (!b->outBuffer || b->outCapacity == 0) {
        SetErrorCode(8);
        return false;
    }
    std::string text;
    OperationBlock a;
    a.op = FILEOP_IS_ABSOLUTE;
    a.path = b->path;
    if (!DispatchTop(&a)) {
        std::vector<char> cwd(b->outCapacity);
        OperationBlock c;
        c.op = FILEOP_GET_CURRENT_DIRECTORY;
        c.outBuffer = cwd.data();
        c.outCapacity = b->outCapacity;
        // Without the current directory the answer would be a relative
        // path passed off as a full one.
        if (!DispatchTop(&c)) return false;
        text = cwd.data();
        if (text.empty() || text.back() != '/') text += '/';
    }
    text += Normalize(b->path);
    // Collapse the whole text before bounding it: cutting first could leave
    // a "../" that then removes a component the real path keeps.
    text = CollapsePath(text);
    if (b->resolveLinks) text = ResolveLinks(text);
    const size_t n = std::min<size_t>(text.size(), b->outCapacity - 1);
    std::memcpy(b->outBuffer, text.data(), n);
    b->outBuffer[n] = '\0';
    return n > 0;
}

// A folder an ordinary run made follows the kind of the tree it is in.
void FollowTreeKindOf(const std::string& path) {
    std::string bare = path;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    const std::string folder = Platform::ParentFolder(bare);
    if (folder.empty() || bare == "/") return;
    const int dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return;
    PlatformTree::NewFolderTakesKind(dirfd, bare.substr(bare.find_last_of('/') + 1).c_str());
    close(dirfd);
}

// A run with administrator rights makes a folder only through links root
// owns (a link of the user it acts for would let them choose where root
// makes it), below the folder above it opened by descriptor. The new
// folder goes to the user it acts for only when the folder holding it is
// theirs: a folder of their own tree, never one of root's or anyone
// else's that they named.
bool CreateOneAsAdministrator(const std::string& path) {
    std::string bare = path;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    if (bare == "/") return true;
    const uid_t user = Platform::UserId();
    std::string name;
    const int dirfd = Platform::OpenTrustedParent(bare, user, &name, nullptr);
    if (dirfd < 0) return false;
    struct stat st;
    bool made = false;
    if (mkdirat(dirfd, name.c_str(), 0777) == 0) {
        made = true;
        struct stat holder;
        if (user != 0 && fstat(dirfd, &holder) == 0 && holder.st_uid == user &&
            fchownat(dirfd, name.c_str(), user, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
            // Ownership is a courtesy; the folder itself was made.
        }
        PlatformTree::NewFolderTakesKind(dirfd, name.c_str());
    } else if (errno == EEXIST && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // There already, or made meanwhile; a link counts only when it is
        // one this run may follow to a folder.
        std::string why;
        const int folder = S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)
                               ? Platform::OpenTrustedFolder(bare, user, &why)
                               : -1;
        made = folder >= 0;
        if (folder >= 0) close(folder);
    }
    close(dirfd);
    return made;
}

bool CreateOne(const std::string& path) {
    struct stat st;
    // A folder already there is made by nobody and given to nobody.
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (geteuid() == 0) return CreateOneAsAdministrator(path);
    // Another thread or process may have made it meanwhile.
    if (mkdir(path.c_str(), 0777) == 0) {
        FollowTreeKindOf(path);
        return true;
    }
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file-creation mask is left as inherited (clearUmask is not honoured):
// changing it is process-wide and would race other threads' creations.
bool OpCreateDirectory(Layer**, OperationBlock* b) {
    if (!b->path) {
        SetErrorCode(8);
        return false;
    }
    const std::string p = Normalize(b->path);
    if (b->recursive) {
        for (size_t i = 1; i < p.size(); ++i) {
            if (p[i] == '/' && !CreateOne(p.substr(0, i + 1))) {
                SetErrorCode(8);
                return false;
            }
        }
    }
    if (!CreateOne(p)) {
        SetErrorCode(8);
        return false;
    }
    return true;
}

bool OpCopy(Layer**, OperationBlock* b);

bool OpMove(Layer**, OperationBlock* b) {
    if (!b->path || !b->path2) {
        SetErrorCode(8);
        return false;
    }
    const std::string from = Normalize(b->path);
    const std::string to = Normalize(b->path2);
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
        SetErrorCode(8);
        return false;
    }
    // renameat2 refuses to replace a destination made meanwhile.
    int rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = rename(from.c_str(), to.c_str());
    if (rc == 0) return true;
    if (errno == EXDEV) {
        OperationBlock c;
        c.op = FILEOP_COPY;
        c.path = from.c_str();
        c.path2 = to.c_str();
        c.overwrite = 0;
        if (DispatchTop(&c)) {
            OperationBlock d;
            d.op = FILEOP_DELETE;
            d.path = from.c_str();
            if (DispatchTop(&d)) return true;
        }
    }
    SetErrorCode(8);
    return false;
}

// What an open handle names; a layer's own handle without a descriptor is
// looked up by its path.
bool StatOfHandle(const FileHandle* h, const char* path, struct stat* st) {
    if (h && h->descriptor >= 0) return fstat(h->descriptor, st) == 0;
    return path && stat(Normalize(path).c_str(), st) == 0;
}

bool CloseTop(FileHandle* h) {
    OperationBlock c;
    c.op = FILEOP_CLOSE;
    c.handle = h;
    return DispatchTop(&c);
}

bool OpCopy(Layer**, OperationBlock* b) {
    if (!b->path || !b->path2) {
        SetErrorCode(8);
        return false;
    }
    OperationBlock src;
    src.op = FILEOP_OPEN;
    src.path = b->path;
    src.flags = OPEN_EXISTING | OPEN_SHARE_READ | OPEN_READ;
    if (!DispatchTop(&src)) {
        SetErrorCode(2);
        return false;
    }
    const std::string to = Normalize(b->path2);
    // A layer's own handle may stand for a file that is not here yet: then
    // there is no local file to compare or take the mode from.
    struct stat from;
    const bool local = StatOfHandle(src.handle, b->path, &from);
    struct stat existing;
    if (local && stat(to.c_str(), &existing) == 0 && existing.st_dev == from.st_dev &&
        existing.st_ino == from.st_ino) {
        // Truncating the destination would empty the source, and the failed
        // copy would then delete it.
        CloseTop(src.handle);
        RecordFileError(8, ERROR_SOURCE_POSIX,
                        "Posix Copy - Source and destination are the same file - %s", to.c_str());
        return false;
    }
    // The copy carries the source's permission bits (a move across devices
    // must not widen a private file), never its set-id bits: the copy
    // belongs to whoever runs it. Created with them, so it is never open to
    // more users than the source, not even while empty.
    const mode_t mode = local ? (from.st_mode & 0777) : 0777;
    OperationBlock dst;
    dst.op = FILEOP_OPEN;
    dst.path = b->path2;
    dst.flags = b->overwrite ? (OPEN_CREATE_ALWAYS | OPEN_WRITE)
                             : (OPEN_CREATE_NEW | OPEN_CREATE_ALWAYS | OPEN_WRITE);
    dst.createMode = mode;
    if (!DispatchTop(&dst)) {
        CloseTop(src.handle);
        SetErrorCode(4);
        return false;
    }
    bool ok = true;
    // An existing destination takes them before any byte is written, and a
    // new one gets back what the file-creation mask took.
    if (local) {
        const int rc = dst.handle->descriptor >= 0 ? fchmod(dst.handle->descriptor, mode)
                                                   : chmod(to.c_str(), mode);
        if (rc != 0) {
            FailErrno(errno, "Posix Copy", to.c_str());
            ok = false;
        }
    }
    const int64_t size = src.handle->info.size;
    if (ok && size > 0) {
        std::vector<char> buf;
        try {
            buf.resize(static_cast<size_t>(std::min<int64_t>(size, kCopyChunk)));
        } catch (const std::bad_alloc&) {
            ok = false;
            SetErrorCode(9);
        }
        for (int64_t off = 0; ok && off < size;) {
            const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(size - off, kCopyChunk));
            OperationBlock r;
            r.op = FILEOP_READ;
            r.handle = src.handle;
            r.buffer = buf.data();
            r.count = want;
            r.value = off;
            // A file that shrank under us ends the copy as a failure.
            if (!DispatchTop(&r) || r.count != want) {
                ok = false;
                break;
            }
            OperationBlock w;
            w.op = FILEOP_WRITE;
            w.handle = dst.handle;
            w.buffer = buf.data();
            w.count = r.count;
            w.value = off;
            if (!DispatchTop(&w)) {
                ok = false;
                break;
            }
            off += r.count;
        }
    }
    CloseTop(src.handle);
    CloseTop(dst.handle);
    if (!ok) {
        OperationBlock d;
        d.op = FILEOP_DELETE;
        d.path = b->path2;
        DispatchTop(&d);
    }
    return ok;
}

bool OpOpen(Layer**, OperationBlock* b) {
    if (!b->path || !(b->flags & (OPEN_READ | OPEN_SHARE_READ | OPEN_WRITE | OPEN_SHARE_WRITE))) {
        if (b->adoptDescriptor >= 0) close(b->adoptDescriptor);  // the handle's, had there been one
        b->adoptDescriptor = -1;
    }
    if (!b->path) {
        SetErrorCode(8);
        return false;
    }
    const std::string path = Normalize(b->path);
    const uint32_t f = b->flags;
    const bool rd = f & (OPEN_READ | OPEN_SHARE_READ);
    const bool wr = f & (OPEN_WRITE | OPEN_SHARE_WRITE);
    if (!rd && !wr) {
        RecordFileError(8, ERROR_SOURCE_POSIX, "Posix Open - Bad file mode - %s", path.c_str());
        return false;
    }
    int oflags = (rd && wr) ? O_RDWR : (rd ? O_RDONLY : O_WRONLY);
    bool truncate = false;
    if (f & OPEN_TRUNCATE) truncate = true;
    if (f & OPEN_CREATE_NEW) oflags |= O_EXCL;
    if (!(f & OPEN_EXISTING)) oflags |= O_CREAT;
    if (f & OPEN_CREATE_ALWAYS) {
        oflags |= O_CREAT;
        truncate = true;
    }
    const bool lock =
        b->exclusiveLock || (GetPosixLockSwitch() && (f & OPEN_WRITE) && !(f & OPEN_SHARE_READ));
    if (b->noFollow) oflags |= O_NOFOLLOW;
    // Under the lock, truncate only once the lock is ours, so a file another
    // process holds locked is never emptied by a failed open.
    if (truncate && !lock) oflags |= O_TRUNC;
    // Non-blocking, so that a pipe put where a file is expected cannot hold
    // the open for ever; only regular files are kept open. A file the open
    // makes itself (O_CREAT with O_EXCL) is a new regular file, which no
    // open blocks on: one that may create is tried that way first, and only
    // what is already there takes the non-blocking open and the fcntl below.
    const mode_t createMode = static_cast<mode_t>(b->createMode & 07777);
    bool fresh = false;
    int fd = -1;
    if (b->adoptDescriptor >= 0) {
        // Opened (and made) by the caller; the checks below still hold.
        fd = b->adoptDescriptor;
        b->adoptDescriptor = -1;
        oflags &= ~(O_CREAT | O_EXCL | O_TRUNC);
        truncate = false;
    } else if (oflags & O_CREAT) {
        fd = open(path.c_str(), oflags | O_EXCL | O_CLOEXEC, createMode);
        fresh = fd >= 0;
    }
    if (fd < 0 && (!(oflags & O_CREAT) || (errno == EEXIST && !(oflags & O_EXCL)))) {
        fd = open(path.c_str(), oflags | O_CLOEXEC | O_NONBLOCK, createMode);
    }
    if (fd < 0) {
        const int err = errno;
        SetSystemError(err);
        RecordFileError(4, ERROR_SOURCE_POSIX, "Posix Open (%d) - %s", err, path.c_str());
        return false;
    }
    // A file this open made is a new, empty regular file: nothing to look
    // at. Its times are read when its information is first asked for.
    struct stat st {};
    int statErr = 0;
    if (fresh) st.st_mode = S_IFREG;
    else if (fstat(fd, &st) != 0) statErr = errno;
    else if (S_ISDIR(st.st_mode)) statErr = EISDIR;
    if (statErr) {
        SetSystemError(statErr);
        RecordFileError(2, ERROR_SOURCE_POSIX, "Posix Read (%d) - File not found - %s", statErr,
                        path.c_str());
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        RecordFileError(4, ERROR_SOURCE_POSIX, "Posix Open - Not a regular file - %s",
                        path.c_str());
        close(fd);
        return false;
    }
    // The status flags are the ones just asked for (F_SETFL ignores the
    // access mode and the creation flags), so one call clears O_NONBLOCK.
    if (!fresh && fcntl(fd, F_SETFL, oflags) != 0) {
        FailErrno(errno, "Posix Open", path.c_str());
        close(fd);
        return false;
    }
    if (lock) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            RecordFileError(4, ERROR_SOURCE_POSIX, "Posix Open");
            close(fd);
            return false;
        }
        if (truncate && ftruncate(fd, 0) != 0) {
            const int err = errno;
            SetSystemError(err);
            RecordFileError(4, ERROR_SOURCE_POSIX, "Posix Open (%d) - %s", err, path.c_str());
            close(fd);
            return false;
        }
    }
    if (f & OPEN_APPEND) lseek(fd, 0, SEEK_END);
    // The truncation under the lock changed what the first look saw.
    bool looked = !fresh;
    if (lock && truncate) {
        if (fstat(fd, &st) != 0) {
            FailErrno(errno, "Posix Open", path.c_str());
            close(fd);
            return false;
        }
        looked = true;
    }
    if (f & OPEN_NO_CACHE) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (f & OPEN_DELETE_AFTER_OPEN) unlink(path.c_str());
    FileHandle* h = b->handle;
    if (!h) {
        h = NewHandle(path, f);
        if (!h) {
            close(fd);
            SetErrorCode(9);
            return false;
        }
    }
    h->descriptor = fd;
    h->infoValid = 0;
    h->info.name = h->path;
    FillFromStat(h, st);
    if (!looked) h->infoValid = 0;
    b->handle = h;
    return true;
}

// Reads `count` bytes at `offset` (-1: the current position).
bool DoRead(OperationBlock* b, int64_t offset) {
    if (b->count == 0) return true;
    FileHandle* h = b->handle;
    if (!h || !b->buffer) {
        SetErrorCode(8);
        b->count = 0;
        return false;
    }
    char* buf = static_cast<char*>(b->buffer);
    const uint32_t want = b->count;
    uint32_t done = 0;
    while (done < want) {
        errno = 0;
        const ssize_t n = offset < 0 ? read(h->descriptor, buf + done, want - done)
                                     : pread(h->descriptor, buf + done, want - done, offset);
        if (n == 0) {
            SetSystemError(errno);
            RecordFileError(7, ERROR_SOURCE_POSIX, "Posix Read (%d) - End of File - %s", errno,
                            HandlePath(h));
            b->count = done;
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            FailErrno(errno, "Posix Read", HandlePath(h));
            b->count = done;
            return false;
        }
        done += static_cast<uint32_t>(n);
        if (offset >= 0) offset += n;
    }
    return true;
}

bool OpReadSequential(Layer**, OperationBlock* b) { return DoRead(b, -1); }
bool OpRead(Layer**, OperationBlock* b) { return DoRead(b, b->value < 0 ? -1 : b->value); }

bool DoWrite(OperationBlock* b, int64_t offset) {
    FileHandle* h = b->handle;
    if (!h) {
        SetErrorCode(8);
        return false;
    }
    h->infoValid = 0;
    if (b->count == 0) return true;
    if (!b->buffer) {
        SetErrorCode(8);
        b->count = 0;
        return false;
    }
    const char* buf = static_cast<const char*>(b->buffer);
    const uint32_t want = b->count;
    uint32_t done = 0;
    while (done < want) {
        errno = 0;
        const ssize_t n = offset < 0 ? write(h->descriptor, buf + done, want - done)
                                     : pwrite(h->descriptor, buf + done, want - done, offset);
        if (n == 0) {
            SetSystemError(errno);
            RecordFileError(6, ERROR_SOURCE_POSIX, "Posix Write (%d) - %s", errno, HandlePath(h));
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            FailErrno(errno, "Posix Write", HandlePath(h));
            break;
        }
        done += static_cast<uint32_t>(n);
        if (offset >= 0) offset += n;
    }
    b->count = done;
    return done == want;
}

bool OpWriteSequential(Layer**, OperationBlock* b) { return DoWrite(b, -1); }
bool OpWrite(Layer**, OperationBlock* b) { return DoWrite(b, b->value < 0 ? -1 : b->value); }

bool OpRemoveDirectory(Layer**, OperationBlock* b) {
    if (!b->path) {
        SetErrorCode(8);
        return false;
    }
    return rmdir(Normalize(b->path).c_str()) == 0;
}

bool OpSetCacheMode(Layer**, OperationBlock* b) {
    if (!b->handle) return false;
    OperationBlock f;
    f.op = FILEOP_FLUSH;
    f.handle = b->handle;
    DispatchTop(&f);
    const int advice = (b->flags & OPEN_NO_CACHE) ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
    return posix_fadvise(b->handle->descriptor, 0, 0, advice) == 0;
}

bool OpSetEndOfFile(Layer**, OperationBlock* b) {
    if (!b->handle) {
        SetErrorCode(8);
        return false;
    }
    OperationBlock s;
    s.op = FILEOP_SET_POSITION;
    s.handle = b->handle;
    s.value = b->value;
    s.mode = b->mode;
    OperationBlock g;
    g.op = FILEOP_GET_POSITION;
    g.handle = b->handle;
    g.mode = 1;
    if (!DispatchTop(&s) || !DispatchTop(&g)) {
        SetErrorCode(8);
        return false;
    }
    b->value = g.value;
    b->handle->infoValid = 0;
    if (ftruncate(b->handle->descriptor, g.value) != 0) {
        SetErrorCode(errno == ENOSPC ? 11 : 8);
        return false;
    }
    return true;
}

bool OpSetAttributes(Layer**, OperationBlock* b) {
    const FileInfo* info = b->info ? b->info : &b->infoBuffer;
    if (b->attributeMask & SET_MODIFICATION_TIME) {
        if (!b->handle) {
            SetErrorCode(8);
            return false;
        }
        struct timespec times[2];
        times[0].tv_sec = static_cast<time_t>(TimestampToSeconds(info->modificationTime));
        times[0].tv_nsec = 0;
        times[1] = times[0];
        if (futimens(b->handle->descriptor, times) != 0) {
            SetErrorCode(8);
            return false;
        }
        b->handle->info.modificationTime = info->modificationTime;
        b->attributeMask &= ~SET_MODIFICATION_TIME;
    }
    if (b->attributeMask & SET_READ_ONLY) {
        if (!b->path) {
            SetErrorCode(8);
            return false;
        }
        const std::string p = Normalize(b->path);
        struct stat st;
        if (stat(p.c_str(), &st) != 0) return false;
        // Clearing read-only gives write to owner and group, never to other
        // users: shared access goes through the group.
        mode_t mode = st.st_mode & 07777;
        mode = (info->attributes & ATTRIBUTE_READ_ONLY) ? (mode & ~0222) : (mode | 0220);
        if (chmod(p.c_str(), mode) != 0) {
            SetErrorCode(8);
            return false;
        }
        b->attributeMask &= ~SET_READ_ONLY;
    }
    return b->attributeMask == 0;
}

bool OpSetPosition(Layer**, OperationBlock* b) {
    if (!b->handle) {
        SetErrorCode(8);
        return false;
    }
    const int whence = b->mode == 0 ? SEEK_SET : (b->mode == 1 ? SEEK_CUR : SEEK_END);
    if (lseek(b->handle->descriptor, b->value, whence) < 0) {
        SetErrorCode(errno == ENOSPC ? 11 : 8);
        return false;
    }
    return true;
}

bool OpAnswerFalse(Layer**, OperationBlock*) { return false; }

bool OpDelete(Layer**, OperationBlock* b) {
    if (!b->path) return false;
    return unlink(Normalize(b->path).c_str()) == 0;
}

bool OpShutdown(Layer**, OperationBlock*) { return true; }

OperationTable MakePosixTable() {
    OperationTable t{};
    t[FILEOP_VOLUME_SUPPORTS_SPARSE / 4] = &OpVolumeSupportsSparse;
    t[FILEOP_SET_CURRENT_DIRECTORY / 4] = &OpSetCurrentDirectory;
    t[FILEOP_CLOSE / 4] = &OpClose;
    t[FILEOP_RESERVED / 4] = &OpReserved;
    t[FILEOP_GET_CURRENT_DIRECTORY / 4] = &OpGetCurrentDirectory;
    t[FILEOP_ENUMERATE_DIRECTORY / 4] = &OpEnumerateDirectory;
    t[FILEOP_GET_PATH_TYPE / 4] = &OpGetPathType;
    t[FILEOP_FLUSH / 4] = &OpFlush;
    t[FILEOP_GET_INFO / 4] = &OpGetInfo;
    t[FILEOP_GET_FREE_SPACE / 4] = &OpGetFreeSpace;
    t[FILEOP_GET_POSITION / 4] = &OpGetPosition;
    t[FILEOP_GET_ROOT_LENGTH / 4] = &OpGetRootLength;
    t[FILEOP_IS_ABSOLUTE / 4] = &OpIsAbsolute;
    t[FILEOP_IS_READ_ONLY / 4] = &OpIsReadOnly;
    t[FILEOP_GET_FULL_PATH / 4] = &OpGetFullPath;
    t[FILEOP_CREATE_DIRECTORY / 4] = &OpCreateDirectory;
    t[FILEOP_MOVE / 4] = &OpMove;
    t[FILEOP_COPY / 4] = &OpCopy;
    t[FILEOP_OPEN / 4] = &OpOpen;
    t[FILEOP_READ_SEQUENTIAL / 4] = &OpReadSequential;
    t[FILEOP_READ / 4] = &OpRead;
    t[FILEOP_REMOVE_DIRECTORY / 4] = &OpRemoveDirectory;
    t[FILEOP_SET_CACHE_MODE / 4] = &OpSetCacheMode;
    t[FILEOP_SET_END_OF_FILE / 4] = &OpSetEndOfFile;
    t[FILEOP_SET_ATTRIBUTES / 4] = &OpSetAttributes;
    t[FILEOP_SET_POSITION / 4] = &OpSetPosition;
    t[FILEOP_SET_SPARSE / 4] = &OpAnswerFalse;
    t[FILEOP_DEALLOCATE_RANGE / 4] = &OpAnswerFalse;
    t[FILEOP_DELETE / 4] = &OpDelete;
    t[FILEOP_WRITE_SEQUENTIAL / 4] = &OpWriteSequential;
    t[FILEOP_WRITE / 4] = &OpWrite;
    t[FILEOP_SHUTDOWN / 4] = &OpShutdown;
    return t;
}

}  // namespace

const OperationTable* PosixLayerOps() {
    static const OperationTable table = MakePosixTable();
    return &table;
}

bool SetPosixLockSwitch(bool on) { return g_lockSwitch.exchange(on); }
bool GetPosixLockSwitch() { return g_lockSwitch.load(); }

void SetLowerStackProvider(LowerStackProvider provider) { g_lowerProvider.store(provider); }

void AcquireLowerStack(Layer** out) {
    if (!out) return;
    if (LowerStackProvider p = g_lowerProvider.load()) p(out);
    else AcquireStack(out);
}

// ---- preallocation -------------------------------------------------------

void InitPreallocateRequest(PreallocateRequest* request) {
    if (request) *request = PreallocateRequest{};
}

namespace {

// The bytes the user may still write on the file's volume and its block
// size; false when that cannot be asked. Root's reserve is left alone too:
// it is the system's room to work on a full disk.
bool FreeBytesOf(FileHandle* handle, int64_t* free, int64_t* block) {
    struct statvfs sv;
    if (handle->descriptor < 0 && handle->path == nullptr) {
        errno = EBADF;
        return false;
    }
    if ((handle->descriptor >= 0 ? fstatvfs(handle->descriptor, &sv) : statvfs(handle->path, &sv)) != 0) return false;
    const uint64_t bytes = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
    *free = bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
    *block = sv.f_frsize > 0 && sv.f_frsize <= (1u << 30) ? static_cast<int64_t>(sv.f_frsize) : 1;
    return true;
}

// A claim that would leave less than the floor free fails at once with "no
// space" and writes nothing: a size read from a manifest must never fill
// the disk. Nor does a claim pass where the free space cannot be read.
bool FitsFreeSpace(FileHandle* handle, int64_t from, int64_t to, const char* operation) {
    if (to <= from) return true;
    int64_t free = 0, block = 1;
    if (!FreeBytesOf(handle, &free, &block)) {
        const int err = errno;
        SetSystemError(err);
        RecordFileError(err + 100, ERROR_SOURCE_POSIX, "%s - free space unknown - %s", operation, HandlePath(handle));
        return false;
    }
    // Whole blocks are what the claim takes.
    const int64_t claim = to - from;
    const int64_t taken = claim > INT64_MAX - block ? INT64_MAX : (claim + block - 1) / block * block;
    if (free >= kMinimumFreeBytes && taken <= free - kMinimumFreeBytes) return true;
    SetSystemError(ENOSPC);
    RecordFileError(11, ERROR_SOURCE_POSIX, "%s - no space for %lld bytes, %lld free, %lld kept free - %s", operation,
                    static_cast<long long>(claim), static_cast<long long>(free),
                    static_cast<long long>(kMinimumFreeBytes), HandlePath(handle));
    return false;
}

enum class FastResult { kDone, kUnavailable, kFailed };

FastResult TryPreallocateFast(FileHandle* handle, PreallocateRequest* request) {
    if (!handle || !request) return FastResult::kFailed;
    if (geteuid() != 0) return FastResult::kUnavailable;
    const int fd = handle->descriptor;
    const int64_t size = request->size;
    struct stat st;
    if (fstat(fd, &st) == 0 && size > st.st_size) {
        if (!FitsFreeSpace(handle, st.st_size, size, "PreallocateFast/Posix - preallocate")) return FastResult::kFailed;
        int err = 0;
        if (fallocate(fd, 0, 0, size) != 0) err = errno;
        if (err == EOPNOTSUPP || err == ENOSYS) {
            // The file system cannot reserve space: the file is made to its
            // length sparse rather than written full of zeros.
            if (ftruncate(fd, size) != 0) {
                const int truncateError = errno;
                RecordFileError(truncateError == ENOSPC ? 11 : truncateError + 100, ERROR_SOURCE_POSIX,
                                "PreallocateFast/Posix - truncate - %s", HandlePath(handle));
                return FastResult::kFailed;
            }
            handle->infoValid = 0;
            request->status = 3;
            return FastResult::kDone;
        }
        if (err != 0) {
            // What a failed reservation took is given back; when even that
            // fails, the error reported is still the reservation's.
            const int restored = ftruncate(fd, st.st_size);
            static_cast<void>(restored);
            handle->infoValid = 0;
            RecordFileError(err == ENOSPC ? 11 : err + 100, ERROR_SOURCE_POSIX,
                            "PreallocateFast/Posix - preallocate - %s", HandlePath(handle));
            return FastResult::kFailed;
        }
    }
    if (ftruncate(fd, size) != 0) {
        const int err = errno;
        RecordFileError(err + 100, ERROR_SOURCE_POSIX, "PreallocateFast/Posix - truncate - %s",
                        HandlePath(handle));
        return FastResult::kFailed;
    }
    handle->infoValid = 0;
    request->status = 4;
    return FastResult::kDone;
}

}  // namespace

bool PreallocateFast(FileHandle* handle, PreallocateRequest* request) {
    return TryPreallocateFast(handle, request) == FastResult::kDone;
}

bool PreallocateSlow(FileHandle* handle, PreallocateRequest* request) {
    if (!handle || !request) return false;
    const int64_t start = handle->info.size;
    const int64_t size = request->size;
    if (size >= start && !FitsFreeSpace(handle, start, size, "PreallocateSlow")) return false;
    const uint32_t block = std::clamp<uint32_t>(request->blockSize, 1000000u, 100000000u);
    char* zeros = static_cast<char*>(std::calloc(block, 1));
    if (!zeros) {
        RecordFileError(9, ERROR_SOURCE_POSIX, "PreallocateSlow - memory - %s", HandlePath(handle));
        return false;
    }
    int64_t current = start;
    if (size < current) {
        std::free(zeros);
        OperationBlock e;
        e.op = FILEOP_SET_END_OF_FILE;
        e.handle = handle;
        e.value = size;
        e.mode = 0;
        if (!DispatchTop(&e)) return false;
        request->status = 3;
        return true;
    }
    while (current < size) {
        OperationBlock w;
        w.op = FILEOP_WRITE;
        w.handle = handle;
        w.buffer = zeros;
        w.count = static_cast<uint32_t>(std::min<int64_t>(block, size - current));
        w.value = current;
        if (!DispatchTop(&w)) {
            std::free(zeros);
            // The volume filled meanwhile: give back what the fill took and
            // say so, so that callers end on the disk-full error.
            const bool full = GetErrorCode() == 11;
            OperationBlock e;
            e.op = FILEOP_SET_END_OF_FILE;
            e.handle = handle;
            e.value = start;
            e.mode = 0;
            DispatchTop(&e);
            RecordFileError(full ? 11 : 9, ERROR_SOURCE_POSIX, "PreallocateSlow - filewrite - %s",
                            HandlePath(handle));
            return false;
        }
        current += w.count;
        if (request->progress && !request->progress(current, request->userData)) {
            std::free(zeros);
            request->status = 5;
            RecordFileError(9, ERROR_SOURCE_POSIX, "PreallocateSlow - canceled - %s",
                            HandlePath(handle));
            return false;
        }
    }
    std::free(zeros);
    request->status = 3;
    return true;
}

bool PreallocateHandle(FileHandle* handle, PreallocateRequest* request) {
    switch (TryPreallocateFast(handle, request)) {
        case FastResult::kDone: return true;
        case FastResult::kFailed: return false;  // never zero fill after a failed reservation
        case FastResult::kUnavailable: break;
    }
    return PreallocateSlow(handle, request);
}

bool Preallocate(const char* path, uint32_t openFlags, PreallocateRequest* request) {
    if (!path || !request) return false;
    if (openFlags & OPEN_PREALLOCATE_FAST) {
        OperationBlock o;
        o.op = FILEOP_OPEN;
        o.path = path;
        o.flags = openFlags;
        if (!DispatchTop(&o)) {
            RecordFileError(4, ERROR_SOURCE_POSIX, "PreallocateFast/Posix - open - %s", path);
        } else {
            const FastResult result = TryPreallocateFast(o.handle, request);
            CloseTop(o.handle);
            if (result == FastResult::kDone) return true;
            if (result == FastResult::kFailed) return false;
        }
    }
    if (openFlags & OPEN_PREALLOCATE_SLOW) {
        Layer* lower = nullptr;
        AcquireLowerStack(&lower);
        OperationBlock o;
        o.op = FILEOP_OPEN;
        o.path = path;
        o.flags = openFlags;
        bool ok = Dispatch(&lower, &o);
        if (ok) {
            ok = PreallocateSlow(o.handle, request);
            OperationBlock c;
            c.op = FILEOP_CLOSE;
            c.handle = o.handle;
            Dispatch(&lower, &c);
        }
        ReleaseLayer(lower);
        return ok;
    }
    return false;
}

}  // namespace File
}  // namespace Valdrex
