// The compiled message tables, generated at build time from
// bootstrapper/errors/messages/*.txt.
#pragma once

#include <cstddef>

namespace Bootstrapper {

extern const unsigned char kBtsMessageTable[];
extern const std::size_t kBtsMessageTableSize;
extern const unsigned char kAgtMessageTable[];
extern const std::size_t kAgtMessageTableSize;

}  // namespace Bootstrapper
