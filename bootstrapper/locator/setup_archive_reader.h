// What the locator needs of the archive library: open an archive file,
// open the archive stored as a file inside another (the setup archive in
// the installer tome), read one named file whole, ask whether a folder
// has entries, close. The archive library implements it; until then, and
// in tests, another implementation stands in.
//
// Handles are the archive library's 64-bit archive handles; 0 is none.
// Every call runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

using ArchiveHandle = uint64_t;

class SetupArchiveReader {
public:
    virtual ~SetupArchiveReader() = default;

    // Switches repair on demand off for every archive opened afterwards.
    virtual void SetRepairDisabled(bool disabled) = 0;
    // The archive file at `path` (priority 1, flags 2048); false with *out 0.
    virtual bool OpenArchive(const std::string& path, ArchiveHandle* out) = 0;
    // The archive stored as file `name` of `outer` (priority 1, flags
    // 2048). It stays usable after `outer` is closed; the caller closes both.
    virtual bool OpenNestedArchive(ArchiveHandle outer, const std::string& name, ArchiveHandle* out) = 0;
    virtual void CloseArchive(ArchiveHandle archive) = 0;
    // The whole file `name` of the archive; false when it is missing,
    // unreadable or larger than `maxBytes`.
    virtual bool LoadFile(ArchiveHandle archive, const std::string& name, uint64_t maxBytes, std::string* out) = 0;
    // True when the enumeration of files and directories below `name`
    // meets a live file or directory before anything else (listed names
    // without a live entry are passed over).
    virtual bool HasEntriesBelow(ArchiveHandle archive, const std::string& name) = 0;
};

// Opens nothing: the run behaves as if no setup archive were present.
class NoSetupArchiveReader : public SetupArchiveReader {
public:
    void SetRepairDisabled(bool) override {}
    bool OpenArchive(const std::string&, ArchiveHandle* out) override { *out = 0; return false; }
    bool OpenNestedArchive(ArchiveHandle, const std::string&, ArchiveHandle* out) override { *out = 0; return false; }
    void CloseArchive(ArchiveHandle) override {}
    bool LoadFile(ArchiveHandle, const std::string&, uint64_t, std::string*) override { return false; }
    bool HasEntriesBelow(ArchiveHandle, const std::string&) override { return false; }
};

}  // namespace Bootstrapper
