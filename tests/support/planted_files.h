// What a second user plants for the trust tests: folders and small files
// made with plain system calls only, so that a forked child of a threaded
// test program may make them (paths are prepared before the fork).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace Testing {

// mkdir -p of `path` (absolute) with `mode` for the folders it makes.
inline bool PlantFolders(const char* path, mode_t mode) {
    char buffer[4096];
    const size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof buffer) return false;
    std::memcpy(buffer, path, length + 1);
    for (size_t i = 1; i <= length; ++i) {
        if (buffer[i] != '/' && buffer[i] != '\0') continue;
        const char kept = buffer[i];
        buffer[i] = '\0';
        struct stat st;
        if (::mkdir(buffer, mode) != 0 && (::stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode))) return false;
        buffer[i] = kept;
    }
    return true;
}

// Writes `text` to the new file `path` with exactly `mode`.
inline bool PlantFile(const char* path, const char* text, mode_t mode) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const size_t length = std::strlen(text);
    const bool ok = ::write(fd, text, length) == static_cast<ssize_t>(length) && ::fchmod(fd, mode) == 0;
    return ::close(fd) == 0 && ok;
}

// Replaces the content of the existing file `path` (never through a link),
// keeping its owner and mode: what someone who may write it does.
inline bool RewriteFile(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t length = std::strlen(text);
    const bool ok = ::write(fd, text, length) == static_cast<ssize_t>(length);
    return ::close(fd) == 0 && ok;
}

// A program that adds the uid it runs as to the file `record` (in a folder
// anyone may write), to tell what started it as whom.
inline std::string UidRecordingScript(const std::string& record) {
    return "#!/bin/sh\nid -u >> '" + record + "'\n";
}

// In the test itself (not a forked child): the record's text once a
// program has written a whole line to it, waiting at most a minute; empty
// when none came.
inline std::string WaitForRecord(const std::string& record) {
    for (int i = 0; i < 6000; ++i) {
        const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            if (n > 0 && buffer[n - 1] == '\n') return std::string(buffer, static_cast<size_t>(n));
        }
        ::usleep(10000);
    }
    return std::string();
}

// The crash and assert report tests' shared place under the test folder
// `root`: `root` itself 0755, "shared" sticky and open to all like /tmp,
// and in it "Errors", made by this run (root's, sticky) when `ours` and
// left to the second user otherwise. Answers the "Errors" path, empty when
// a step failed.
inline std::string MakeSharedErrorsFolder(const std::string& root, bool ours) {
    const std::string shared = root + "/shared";
    const std::string errors = shared + "/Errors";
    if (::chmod(root.c_str(), 0755) != 0 || ::mkdir(shared.c_str(), 0755) != 0 || ::chmod(shared.c_str(), 01777) != 0)
        return std::string();
    if (ours && (::mkdir(errors.c_str(), 0755) != 0 || ::chmod(errors.c_str(), 01777) != 0)) return std::string();
    return errors;
}

// In the second user's child: makes "Errors" open to all unless it is
// ours, then leaves at `name` in it a "file" (empty, 0666), a "fifo"
// (0666) or a "link" to `target`. Plain calls only.
inline bool PlantInErrors(const std::string& errors, bool ours, const std::string& kind, const std::string& name,
                          const std::string& target = std::string()) {
    if (!ours && (!PlantFolders(errors.c_str(), 0777) || ::chmod(errors.c_str(), 0777) != 0)) return false;
    if (kind == "fifo") return ::mkfifo(name.c_str(), 0666) == 0 && ::chmod(name.c_str(), 0666) == 0;
    if (kind == "link") return ::symlink(target.c_str(), name.c_str()) == 0;
    return PlantFile(name.c_str(), "", 0666);
}

// The paths of a bundle "<path>" whose one program is a shell script.
struct PlantedBundle {
    explicit PlantedBundle(const std::string& bundlePath, const std::string& script = "#!/bin/sh\nexit 0\n")
        : path(bundlePath),
          macos(bundlePath + "/Contents/MacOS"),
          executable(macos + "/" + NameOf(bundlePath)),
          text(script) {}
    // Makes it (folders 0755, the program 0755); plain calls only.
    bool Plant() const {
        return PlantFolders(macos.c_str(), 0755) && PlantFile(executable.c_str(), text.c_str(), 0755);
    }

    std::string path, macos, executable, text;

private:
    static std::string NameOf(const std::string& bundle) {
        const std::string name = bundle.substr(bundle.find_last_of('/') + 1);
        const size_t dot = name.rfind('.');
        return dot == std::string::npos ? name : name.substr(0, dot);
    }
};

}  // namespace Testing
