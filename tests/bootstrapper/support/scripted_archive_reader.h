// A scripted SetupArchiveReader for tests: archives are declared by path
// with their files, an archive may hold nested archives by name, and every
// open and close is counted so that tests see leaks and double closes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bootstrapper/locator/setup_archive_reader.h"

namespace BootstrapperTesting {

// Plays an archive reader from memory. A test fills the tree of archives first; opening one copies
// its declaration into a table of live handles, and loads, nested opens and lookups work on that
// copy. Closing removes the handle's entry, so what remains in the table at the end is what was
// left open.
struct ScriptedArchive {
    std::map<std::string, std::string> files;
    std::map<std::string, ScriptedArchive> nested;
};

class ScriptedArchiveReader : public Bootstrapper::SetupArchiveReader {
public:
    std::map<std::string, ScriptedArchive> archives;  // by path

    void SetRepairDisabled(bool disabled) override { repairDisabled = disabled; }
    bool OpenArchive(const std::string& path, Bootstrapper::ArchiveHandle* out) override {
        *out = 0;
        opened.push_back(path);
        // A path that isn't declared fails with a zero handle, but it has already been noted in
        // the list of opened paths.
        const auto it = archives.find(path);
        if (it == archives.end()) return false;
        *out = Add(it->second);
        return true;
    }
    bool OpenNestedArchive(Bootstrapper::ArchiveHandle outer, const std::string& name,
                           Bootstrapper::ArchiveHandle* out) override {
        *out = 0;
        const auto live = open_.find(outer);
        if (live == open_.end()) return false;
        const auto it = live->second.nested.find(name);
        if (it == live->second.nested.end()) return false;
        ++nestedOpens;
        *out = Add(it->second);
        return true;
    }
    void CloseArchive(Bootstrapper::ArchiveHandle archive) override {
        // A second close, or the close of a handle that was not given out, finds nothing to erase
        // and is counted here.
        if (open_.erase(archive) == 0) ++staleCloses;
    }
    bool LoadFile(Bootstrapper::ArchiveHandle archive, const std::string& name, uint64_t maxBytes,
                  std::string* out) override {
        const auto live = open_.find(archive);
        if (live == open_.end()) return false;
        const auto it = live->second.files.find(name);
        // A file of exactly maxBytes still loads; one byte more fails and leaves the output
        // untouched.
        if (it == live->second.files.end() || it->second.size() > maxBytes) return false;
        *out = it->second;
        return true;
    }
    bool HasEntriesBelow(Bootstrapper::ArchiveHandle archive, const std::string& name) override {
        const auto live = open_.find(archive);
        if (live == open_.end()) return false;
        for (const auto& [file, content] : live->second.files) {
            // The match must start at position 0 and include the slash: "data" finds "data/a.txt"
            // but not "database/a.txt".
            if (file.rfind(name + "/", 0) == 0) return true;
        }
        return false;
    }

    size_t OpenCount() const { return open_.size(); }

    bool repairDisabled = false;
    std::vector<std::string> opened;  // every path asked for, in order
    int nestedOpens = 0;
    int staleCloses = 0;

private:
    Bootstrapper::ArchiveHandle Add(const ScriptedArchive& archive) {
        // Numbers only go up, from 101, so a closed handle is not reused. The deep copy lets a
        // nested archive outlive its outer one.
        open_[++next_] = archive;
        return next_;
    }
    std::map<Bootstrapper::ArchiveHandle, ScriptedArchive> open_;
    Bootstrapper::ArchiveHandle next_ = 100;
};

}  // namespace BootstrapperTesting
