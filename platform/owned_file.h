// Reading a file together with who owns it and who may write it, both taken
// from the descriptor that was read, so that a file can be trusted (or not)
// for exactly the bytes that were read, with no window for a swap between
// a check and the read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Platform {

struct OwnedFileText {
    std::string text;
    uid_t owner = 0;
    // True when neither the group nor other users may write the file.
    bool writableByOwnerOnly = false;
};

enum class OwnedFileResult {
    Read,       // `out` holds the file
    Missing,    // no such file
    Refused,    // not a regular file, or larger than the limit
    Link,       // a link at the name, not followed (OwnedFileLink::Refuse)
    Failed,     // any other error
};

// Whether a link at the file's own name is followed. Whoever made the link
// chose the file, so where the owner rule matters, it is not.
enum class OwnedFileLink { Follow, Refuse };

// Reads the regular file at `path` (at most `maxBytes`) into `out`.
OwnedFileResult ReadOwnedFile(const std::string& path, uint64_t maxBytes, OwnedFileText* out,
                              OwnedFileLink link = OwnedFileLink::Follow);

}  // namespace Platform
