// The URL cache that stores nothing: zero memory and disk capacity, every
// store dropped. InstallSharedURLCache makes it the module's shared cache
// once per process; nothing in the system calls it, and requests never read
// a cache (they always reload).
#pragma once

#include <cstddef>
#include <string>

namespace Valdrex {
namespace URL {

class URLCache {
public:
    size_t MemoryCapacity() const { return 0; }
    size_t DiskCapacity() const { return 0; }
    void StoreResponse(const std::string& /*url*/, const std::string& /*body*/) {}
    bool Lookup(const std::string& /*url*/, std::string* /*body*/) const { return false; }
};

void InstallSharedURLCache();
// The installed cache, or null before InstallSharedURLCache.
URLCache* SharedURLCache();

}  // namespace URL
}  // namespace Valdrex
