// The answers of one patch-service query, each split at ";" into its list
// of values (leading blanks and blanks after each ";" dropped), found by
// program and component code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bootstrapper/patch/patch_query.h"
#include "bootstrapper/patch/patch_values.h"
#include "bootstrapper/patch/version_record.h"

namespace Bootstrapper {

class PatchRecordStore {
public:
    PatchRecordStore() = default;

    // Replaces the answers with those of a new query; the query's result.
    bool Post(const std::vector<VersionRecord>& questions, const std::string& url,
              const PatchQueryHooks& hooks = PatchQueryHooks());

    // Only program and component decide; null when unanswered.
    const PatchValues* Find(const FourCC& program, const FourCC& component, const std::string& version) const;
    bool GetStrings(const FourCC& program, const FourCC& component, const std::string& version,
                    PatchValues* out) const;
    // The last query's download status.
    int32_t GetStatus() const { return status_; }

private:
    int32_t status_ = 0;
    std::map<VersionRecord, PatchValues> answers_;
};

}  // namespace Bootstrapper
