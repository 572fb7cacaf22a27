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
// held alone), and as much again of buffers given back for the next files.
// The readers stop at the first file that cannot be loaded; the checks
// stop at the first file that differs from its MD5. Destruction stops both
// and waits for the threads: at most one file's load or check each is left
// to finish.
//
// Thread safety: Next, Done, Differs, DiffersBefore and WaitChecked are
// called by one thread, the extractor's.
#pragma once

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

namespace Valdrex {
namespace Thread {
struct ThreadHandle;
}
}  // namespace Valdrex

namespace Bootstrapper {

class EntryReader {
public:
    // One file as loaded; the data stays valid until Done.
    struct File {
        size_t index = 0;  // its place in the order given
        std::string name;
        void* data = nullptr;
        uint64_t size = 0;
        size_t capacity = 0;  // of a pooled buffer; 0 for one of its own
        bool loaded = false;  // false: it could not be read
        bool hasDigest = false;
        uint8_t stored[16] = {};
        // Guarded by the reader's mutex.
        bool written = false;
        bool checked = false;
        bool matched = false;
        bool checking = false;
    };

    static constexpr size_t kDefaultBudgetBytes = 16u << 20;

    // `digestThreads` 0 checks on the reader threads.
    EntryReader(HVARCHIVE archive, std::vector<std::string> names, int digestThreads,
                size_t budgetBytes = kDefaultBudgetBytes, int readerThreads = SpareReaderThreads());
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Starts the threads; without them (the system refused one) Next loads
    // and checks each file itself.
    void Start();
    // The next file in order, waiting for its load; null after the last.
    File* Next();
    // The extractor is done with a file it took from Next.
    void Done(File* file);
    // A file checked so far differed from its MD5 (its name in `*name`).
    bool Differs(std::string* name);
    // Waits until every file before `end` in the order is checked; true
    // when one of them differed (the first such name in `*name`).
    bool DiffersBefore(size_t end, std::string* name);
    // Waits for every check and ends the threads; the files with bytes but
    // without a stored MD5 in `*unchecked`; true when every file was read and every
    // stored MD5 matched (`*name` names the first that differed).
    bool WaitChecked(std::string* name, int32_t* unchecked);

    // The reader and digest threads the machine's spare cores allow.
    static int SpareReaderThreads();
    static int SpareDigestThreads();

private:
    static int32_t ReaderMain(void* self);
    static int32_t DigestMain(void* self);
    void ReadAll();
    void CheckAll();
    static void Check(File* file);
    std::unique_ptr<File> Load(size_t index);
    void* TakeBuffer(size_t size, size_t* capacity);
    void GiveBack(File* file);
    // Mutex held.
    void Release(File* file);
    void Stop();
    // Mutex held.
    void NotifyDiffering();
    void NotifyEnd();

    HVARCHIVE archive_;
    std::vector<std::string> names_;
    int digestThreads_;
    int readerThreads_;
    size_t budget_;

    std::mutex mutex_;
    // Each waiter has its own: a file came (the extractor), a file to check
    // came (the digest threads), memory came back (the reader), a file was
    // checked (DiffersBefore). A difference and the end wake them all.
    std::condition_variable loaded_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::condition_variable checked_;
    bool stop_ = false;
    bool started_ = false;
    bool readerDone_ = false;  // every reader ended
    int readersRunning_ = 0;
    size_t claimed_ = 0;           // the index a reader loads next
    size_t failedAt_ = SIZE_MAX;   // the first file that could not be read
    std::map<size_t, std::unique_ptr<File>> pending_;  // loaded ahead of the window's next
    size_t base_ = 0;        // the index of the window's front
    size_t checkNext_ = 0;   // the index a digest thread takes next
    size_t next_ = 0;        // the index Next hands out next
    size_t loadedCount_ = 0; // files loaded or failed, in order
    size_t heldBytes_ = 0;
    int32_t unchecked_ = 0;
    size_t firstDiffering_ = SIZE_MAX;
    std::deque<std::unique_ptr<File>> window_;  // loaded, not yet released, in order
    std::vector<std::pair<void*, size_t>> spare_;  // buffers given back, with their capacity
    size_t spareBytes_ = 0;
    static constexpr size_t kSmallestBuffer = 64u << 10;
    std::vector<Valdrex::Thread::ThreadHandle*> threads_;
};

}  // namespace Bootstrapper
