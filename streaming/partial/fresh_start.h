// What a partial file tells the program when it starts afresh over a
// stored file it will not resume (another size, file version, chunk size
// or source, or no partial file at all): which file, why, and how many of
// its bytes had come. Told before anything of the file is fetched, so that
// the program can say so in its log; nothing else depends on it.
//
// Thread safety: told on the thread that opens the file; the observer runs
// under the report's lock, so once SetFreshStartObserver has returned, the
// previous observer is never called again. An observer must not open
// partial files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Valdrex {
namespace Storage {

struct FreshStart {
    std::string path;           // the data file
    std::string reason;         // "it was begun from another source than the manifest names now", ...
    uint64_t presentBytes = 0;  // what the stored file held (its present chunks)
};

using FreshStartObserver = std::function<void(const FreshStart&)>;

// Installs the observer of fresh starts (null: none).
void SetFreshStartObserver(FreshStartObserver observer);
void ReportFreshStart(const FreshStart& start);

}  // namespace Storage
}  // namespace Valdrex
