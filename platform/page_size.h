// The virtual-memory page size of the machine (sysconf), which sizes
// shared-memory mappings.
#pragma once

#include <cstddef>

namespace Platform {

// Bytes per page; 4,096 when the system does not say. Read once.
std::size_t PageSize();

}  // namespace Platform
