// Finds the newest versioned copy of an application: folders beside its
// usual place named "<name>.<build>", "<name>.beta.<build>" or
// "<name>.ptr.<build>", each holding "<name>.app".
#pragma once

#include <cstdint>
#include <string>

#include "core/file/file_types.h"

namespace Bootstrapper {

enum VariantMask : int32_t {
    VARIANT_MASK_RETAIL = 1,
    VARIANT_MASK_BETA = 2,
    VARIANT_MASK_PUBLIC_TEST = 4,
    VARIANT_MASK_ANY = -1,
};

class VersionedAppFinder {
public:
    // A mask of 0 counts as retail.
    explicit VersionedAppFinder(int32_t variantMask);
    ~VersionedAppFinder();
    VersionedAppFinder(const VersionedAppFinder&) = delete;
    VersionedAppFinder& operator=(const VersionedAppFinder&) = delete;

    // Walks the folder of `applicationPath` (not below it) for versioned
    // folders of its application; when none of the asked variants is there,
    // walks again for any variant. Null does nothing.
    void Search(const char* applicationPath);

    bool Found() const { return bestBuild_ >= 0; }
    // -1 when nothing was found.
    int32_t GetBuild() const { return bestBuild_; }
    // The best application bundle's path.
    const std::string& GetPath() const { return bestPath_; }
    int32_t GetVariantMask() const { return variantMask_ == 0 ? 1 : variantMask_; }

    // The build-number pattern for application `name`, the name quoted so
    // that none of its characters acts as pattern syntax.
    static std::string BuildPattern(const std::string& name);

private:
    static bool VisitEntry(const Valdrex::File::EnumerateEntry* entry);
    void Walk();
    void Consider(const std::string& entryName);

    std::string name_;
    std::string directory_;  // with one trailing separator
    int32_t variantMask_;
    int32_t bestBuild_ = -1;
    std::string bestPath_;
    void* pattern_ = nullptr;  // the compiled build-number pattern (pcre)
};

}  // namespace Bootstrapper
