// Asks the patch service for the newest setup of this product and the
// newest agent, and reads their manifest URLs and builds from the answers:
//
//   question           value 0              value 3       value 4      value 5
//   (product, "Mac")   setup manifest URL   setup build
//   ("Agnt", "Mac")                                       agent build  agent manifest URL
//
// ("Agnt", "cdn") is asked as well but not read.
#pragma once

#include <cstdint>
#include <string>

#include "bootstrapper/patch/patch_record_store.h"

namespace Bootstrapper {

class Versioner {
public:
    // `productCode` empty: the personality's product code.
    explicit Versioner(std::string url, PatchQueryHooks hooks = PatchQueryHooks(), std::string productCode = "");

    // Asks the three questions.
    bool Post();
    // Post, then the four answers; an answer or value that is missing
    // leaves its output unchanged. Throws BootstrapperException 41 when the
    // service refused the query (not found, forbidden, bad request) and 40
    // when it could not be reached or the query failed otherwise. A query
    // the user quit returns with the outputs unchanged (IsCancelled).
    void Query(std::string* setupManifestUrl, int32_t* setupBuild, std::string* agentManifestUrl,
               int32_t* agentBuild);

    bool IsRefused() const;      // status 3, 6 or 10
    bool IsUnreachable() const;  // status 1, 2, 7 or 8
    bool IsCancelled() const;    // status 9: the user quit
    bool IsFailed() const { return IsRefused() || IsUnreachable(); }
    int32_t GetStatus() const { return store_.GetStatus(); }
    const PatchRecordStore& Store() const { return store_; }

    // Element `index` of `values`; false without a word for no list, with a
    // warning for an index beyond it.
    static bool GetString(const PatchValues* values, std::string* out, size_t index);

private:
    std::string url_;
    PatchQueryHooks hooks_;
    std::string productCode_;
    PatchRecordStore store_;
};

}  // namespace Bootstrapper
