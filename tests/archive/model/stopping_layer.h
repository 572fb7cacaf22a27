// A file layer that makes a process end, or a file stop growing, at a
// chosen moment, for the archive session model (archive_sessions.h).
//
// While pushed on the process-wide file stack it counts every change made
// to a file under its folder: a write, a set end of file, a delete, a move
// or copy onto it, an open that creates or truncates it, a folder made or
// removed there. Armed with StopAt(n), the n-th change is where the
// process "ends": that change is not made (or, for a write, only its first
// half is), and from then on every change under the folder fails, and so
// does every flush and every open for writing, as if nothing after that
// point reached the disk. What the library still does in memory is thrown
// away by the caller (VFileDiscardArchive), which stands for the rest of
// the dead process. LimitSize stands for a file size limit instead
// (RLIMIT_FSIZE): writes that would take one file past a size write the
// part below it and fail, and the file cannot be made longer.
//
// One layer at a time, used from the thread that runs the model (the
// counters are atomic, so a library thread writing meanwhile is counted
// safely too). It uses the core file API only and no test framework.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace ArchiveModel {

class StoppingLayer {
public:
    // Pushes the layer; `folder` is the directory whose files it watches.
    explicit StoppingLayer(std::string folder);
    // Pops it.
    ~StoppingLayer();
    StoppingLayer(const StoppingLayer&) = delete;
    StoppingLayer& operator=(const StoppingLayer&) = delete;

    // From now on counts changes from 0; the n-th (n >= 1) stops the
    // process, after half its bytes when `half` and it is a write.
    void StopAt(uint32_t n, bool half);
    // `path` may not grow past `bytes`.
    void LimitSize(const std::string& path, uint64_t bytes);
    // Disarms both and lets changes through again (the next process).
    void Clear();

    bool Stopped() const { return m_stopped.load(); }
    // Changes counted since StopAt (the stopping one included).
    uint32_t Changes() const { return m_changes.load(); }
    // The change that stopped the process, as text ("write of 4096 bytes
    // at 512 of <name>"); empty when none did.
    std::string StoppedAt() const;

    // The layer's handlers.
    struct Access;

private:
    std::string m_folder;
    std::atomic<uint32_t> m_stopAt{0};  // 0: never
    std::atomic<uint32_t> m_changes{0};
    std::atomic<bool> m_half{false};
    std::atomic<bool> m_stopped{false};
    mutable std::mutex m_mutex;  // the texts below
    std::string m_limitPath;
    uint64_t m_limit = 0;
    std::string m_stoppedAt;
};

}  // namespace ArchiveModel
