// A folder of the fuzz process's own for an archive that a target writes,
// removed with the archive and its write-cache backup when the process ends
// normally (a failing input aborts and leaves it for a look).
#pragma once

#include "archive/backup/write_cache_backup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace FuzzSupport {

// The path of `name` in a new folder "/tmp/<prefix>-XXXXXX"; aborts when
// no folder can be made. Once per process.
inline std::string MakeArchivePath(const char* prefix, const char* name) {
    static std::string folder;
    static std::string archive;
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::abort();
    }
    folder = pattern;
    archive = folder + "/" + name;
    std::atexit([] {
        std::remove(archive.c_str());
        std::remove((archive + Valdrex::Vellio::kWriteCacheBackupSuffix).c_str());
        ::rmdir(folder.c_str());
    });
    return archive;
}

}  // namespace FuzzSupport
