// Reads the files of an open package archive ahead of the extractor that
// writes them, so that decompression and the MD5 checks overlap the
// writes: "Extractor Reader" threads (two where the cores allow) load the
// files, each taking the next name in the order given, and hand them on in
// that order; "Extractor Digest" threads compare each loaded file with the
// MD5 the archive stores for it. The extractor takes the files in their
// order, writes them, and before it renames anything learns whether every
// file matched. (Files of one archive are read on several threads as the
// streaming layer's readers do: each has its own file record and stack;
// the archive's tables are used under its lock.)
//
// At most `budgetBytes` of loaded files are held at once (a larger file is
// held alone), and up to kSpareBytes (no more than the budget) of buffers
// given back for the next files. A file is held until it is written and
// checked: the budget is what lets the loads run on while the writes of a
// busy machine fall behind for a moment.
// Files are loaded and hashed in pieces of kPieceBytes, and the program's
// quit flag is read between pieces: a quit, or Stop, ends a load or check
// under way within one piece, and every wait.
//
// The reading moves through its phases one way:
//
//   kSolo      not started (or no thread could be made): Next loads and
//              checks each file itself
//   kReading   the reader threads load ahead of Next
//   kRead      every reader ended: the files that will come have come
//   kDiffered  a file differed from its MD5: nothing more is claimed,
//              checked or handed out (loads under way still finish)
//   kStopped   Stop, or a quit seen by a load or a check: every wait ends
//              at once
//
// Each wait has its own condition and ends on its own predicate (below) or
// on a phase that ends it; every phase change wakes them all.
//
// Thread safety: Next, Differs, DiffersBefore and WaitChecked are called
// by one thread, the extractor's; Done also by the threads that write the
// files for it. Every field of the shared state is
// guarded by the mutex, except the stop flag, an atomic the loads read
// between pieces.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "archive/handle/archive_handle.h"
#include "archive/io/archive_file.h"

namespace Valdrex {
namespace Thread {
struct ThreadHandle;
}
}  // namespace Valdrex

namespace Bootstrapper {

class EntryReader {
public:
    // One file as loaded; the data stays valid until Done. Filled by the
    // thread that loads it before it is handed on; the flags after that
    // only under the reader's mutex.
    struct File {
        size_t index = 0;  // its place in the order given
        std::string name;
        void* data = nullptr;
        uint64_t size = 0;
        size_t capacity = 0;  // of a pooled buffer; 0 for one of its own
        bool loaded = false;  // false: it could not be read
        bool hasDigest = false;
        uint8_t stored[16] = {};
        bool written = false;   // the extractor is done with it
        bool checked = false;   // its MD5 was compared (or it needs none)
        bool matched = false;   // ... and was equal
        bool checking = false;  // a digest thread compares it now
    };

    enum class Phase { kSolo, kReading, kRead, kDiffered, kStopped };

    static constexpr size_t kDefaultBudgetBytes = 64u << 20;
    static constexpr size_t kSpareBytes = 16u << 20;
    // Loads and checks read this much between two looks at the quit test.
    static constexpr uint64_t kPieceBytes = 1u << 20;

    // `digestThreads` 0 checks on the reader threads.
    EntryReader(HVARCHIVE archive, std::vector<std::string> names, int digestThreads,
                size_t budgetBytes = kDefaultBudgetBytes, int readerThreads = SpareReaderThreads());
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Starts the threads; without them (the system refused one) Next loads
    // and checks each file itself.
    void Start();
    // The next file in order, waiting for its load; null after the last,
    // after a difference and once stopped.
    File* Next();
    // The extractor is done with a file it took from Next.
    void Done(File* file);
    // A file checked so far differed from its MD5 (its name in `*name`).
    bool Differs(std::string* name);
    // Waits until every file before `end` in the order is checked; true
    // when one of them differed (the first such name in `*name`).
    bool DiffersBefore(size_t end, std::string* name);
    // Waits for every check and ends the threads; the files with bytes but
    // without a stored MD5 in `*unchecked`; true when every file was read and
    // checked and every stored MD5 matched (`*name` names the first that
    // differed).
    bool WaitChecked(std::string* name, int32_t* unchecked);

    // The reader and digest threads the machine's spare cores allow.
    static int SpareReaderThreads();
    static int SpareDigestThreads();

private:
    enum class Verdict { kMatched, kDiffers, kStopped };

    static int32_t ReaderMain(void* self);
    static int32_t DigestMain(void* self);
    void ReadAll();
    void CheckAll();
    // Loads the file in pieces; null when stopped before its end.
    std::unique_ptr<File> Load(size_t index);
    bool ReadPieces(HVFILE in, File* file, uint64_t size);
    Verdict Check(const File& file) const;
    bool StopRequested() const;
    void* TakeBuffer(size_t size, size_t* capacity);

    // Mutex held, all of them.
    void EnterPhase(Phase phase);
    void WakeAll();
    // A checked file's verdict counts: a difference, a file left unchecked.
    void NoteChecked(const File& file);
    // A loaded file joins the others; those next in order enter the window.
    void Publish(std::unique_ptr<File> file);
    void GiveBack(File* file);
    void Release(File* file);
    bool NextCame() const;
    bool CheckCame() const;
    bool RoomCame() const;
    bool SettledBefore(size_t end) const;

    void Stop();

    const HVARCHIVE archive_;
    const std::vector<std::string> names_;
    const size_t budget_;
    const int readerThreads_;
    int digestThreads_;  // set before Start's threads run; 0 once none could be made
    std::vector<Valdrex::Thread::ThreadHandle*> threads_;  // the extractor's thread only

    // Read between pieces without the mutex; set with kStopped.
    std::atomic<bool> stopped_{false};

    std::mutex mutex_;
    // Next: file next_ came (NextCame).
    std::condition_variable nextCame_;
    // Digest threads: a loaded file awaits its check (CheckCame).
    std::condition_variable checkCame_;
    // Readers: the budget has room for one more file (RoomCame).
    std::condition_variable roomCame_;
    // DiffersBefore: a file was checked or came (SettledBefore).
    std::condition_variable settled_;

    // The shared state; the mutex guards every field.
    Phase phase_ = Phase::kSolo;
    int readersRunning_ = 0;
    size_t claimed_ = 0;                 // the index a reader loads next
    size_t failedAt_ = SIZE_MAX;         // the first file that could not be read
    size_t firstDiffering_ = SIZE_MAX;   // the first file that differed
    std::map<size_t, std::unique_ptr<File>> pending_;  // loaded ahead of the window's end
    std::deque<std::unique_ptr<File>> window_;  // came in order, not yet released
    size_t base_ = 0;         // the index of the window's front
    size_t loadedCount_ = 0;  // files that came, in order (the window's end)
    size_t checkNext_ = 0;    // the index a digest thread takes next
    size_t next_ = 0;         // the index Next hands out next
    size_t heldBytes_ = 0;    // of the files loaded and not released
    int32_t unchecked_ = 0;   // files with bytes and no stored MD5
    std::vector<std::pair<void*, size_t>> spare_;  // buffers given back, with their capacity
    size_t spareBytes_ = 0;
    static constexpr size_t kSmallestBuffer = 64u << 10;
};

}  // namespace Bootstrapper
