// The locator's archive reader on the archive library: the setup archive
// beside the program or inside the installer tome, "Launcher.db" read
// whole, and the test for a platform folder inside it.
#pragma once

#include "bootstrapper/locator/setup_archive_reader.h"

namespace Bootstrapper {

class VlqSetupArchiveReader : public SetupArchiveReader {
public:
    void SetRepairDisabled(bool disabled) override;
    bool OpenArchive(const std::string& path, ArchiveHandle* out) override;
    bool OpenNestedArchive(ArchiveHandle outer, const std::string& name, ArchiveHandle* out) override;
    void CloseArchive(ArchiveHandle archive) override;
    bool LoadFile(ArchiveHandle archive, const std::string& name, uint64_t maxBytes, std::string* out) override;
    bool HasEntriesBelow(ArchiveHandle archive, const std::string& name) override;
};

}  // namespace Bootstrapper
