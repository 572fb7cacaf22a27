#include "bootstrapper/update/entry_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "archive/api/file_accessors.h"
#include "archive/api/file_open.h"
#include "archive/api/file_read.h"
#include "archive/io/archive_file.h"
#include "core/hash/md5.h"
#include "core/thread/thread.h"
#include "core/util/run_control.h"

namespace Bootstrapper {

namespace {

constexpr int kMostDigestThreads = 3;
constexpr int kMostReaderThreads = 2;

// Files up to this size are read into buffers the pool gives back.
constexpr uint64_t kPooledFileBytes = 8u << 20;
// A larger file's own buffer starts at this and grows with what was read,
// so that a size only the entry claims costs no memory.
constexpr uint64_t kFirstOwnBuffer = 16u << 20;

// A file that has bytes and no stored MD5 to compare them with (an empty
// file has nothing that could differ: packages store no MD5 for those).
bool Unchecked(const EntryReader::File& file) { return file.loaded && !file.hasDigest && file.size > 0; }

}  // namespace

EntryReader::EntryReader(HVARCHIVE archive, std::vector<std::string> names, int digestThreads, size_t budgetBytes,
                         int readerThreads)
    : archive_(archive), names_(std::move(names)), budget_(budgetBytes), readerThreads_(std::max(1, readerThreads)),
      digestThreads_(std::max(0, digestThreads)) {}

EntryReader::~EntryReader() {
    Stop();
    for (auto& file : window_) std::free(file->data);
    for (auto& file : pending_) std::free(file.second->data);
    for (auto& spare : spare_) std::free(spare.first);
}

int EntryReader::SpareReaderThreads() { return Valdrex::Thread::GetCpuCount() >= 4 ? kMostReaderThreads : 1; }

int EntryReader::SpareDigestThreads() {
    // The extractor's thread and the readers have a core each.
    return std::clamp(Valdrex::Thread::GetCpuCount() - 1 - SpareReaderThreads(), 1, kMostDigestThreads);
}

bool EntryReader::StopRequested() const {
    return stopped_.load(std::memory_order_relaxed) || Valdrex::RunControl::QuitRequested();
}

void EntryReader::Start() {
    // Held throughout: the threads begin once the number of digest threads
    // (and so who checks) is settled.
    std::lock_guard<std::mutex> hold(mutex_);
    if (phase_ != Phase::kSolo) return;
    Valdrex::Thread::ThreadHandle* thread = nullptr;
    for (int i = 0; i < readerThreads_; ++i) {
        if (!Valdrex::Thread::Create(&EntryReader::ReaderMain, this, &thread, "Extractor Reader")) break;
        threads_.push_back(thread);
        ++readersRunning_;
    }
    if (threads_.empty()) return;
    const size_t readers = threads_.size();
    for (int i = 0; i < digestThreads_; ++i) {
        thread = nullptr;
        if (!Valdrex::Thread::Create(&EntryReader::DigestMain, this, &thread, "Extractor Digest")) break;
        threads_.push_back(thread);
    }
    // No digest thread: the readers check what they load.
    if (threads_.size() == readers) digestThreads_ = 0;
    EnterPhase(Phase::kReading);
}

int32_t EntryReader::ReaderMain(void* self) {
    static_cast<EntryReader*>(self)->ReadAll();
    return 0;
}

int32_t EntryReader::DigestMain(void* self) {
    static_cast<EntryReader*>(self)->CheckAll();
    return 0;
}

// --- Loading and checking, without the mutex but for the buffer pool ---

std::unique_ptr<EntryReader::File> EntryReader::Load(size_t index) {
    auto file = std::make_unique<File>();
    file->index = index;
    file->name = names_[index];
    HVFILE in = nullptr;
    bool whole = true;
    if (VFileOpenFile(archive_, file->name.c_str(), 0, &in) != 0 && in != nullptr) {
        file->hasDigest = VFileGetFileMD5(in, file->stored);
        const int64_t size = VFileGetFileSize(in);
        if (size >= 0) {
            file->loaded = ReadPieces(in, file.get(), static_cast<uint64_t>(size));
            whole = file->loaded || !StopRequested();
        }
    }
    if (in != nullptr) VFileCloseFile(in);
    if (!whole) {
        std::free(file->data);
        return nullptr;
    }
    return file;
}

bool EntryReader::ReadPieces(HVFILE in, File* file, uint64_t size) {
    uint64_t room = 0;
    if (size <= kPooledFileBytes) {
        // Most files fit a buffer an earlier one gave back: no fresh pages
        // to fault in and clear for every file.
        file->data = TakeBuffer(static_cast<size_t>(size), &file->capacity);
        file->size = size;
        room = size;
    } else {
        room = std::min(size, kFirstOwnBuffer);
        file->data = std::malloc(static_cast<size_t>(room));
    }
    if (file->data == nullptr) return false;
    uint64_t have = 0;
    while (have < size) {
        if (have > 0 && StopRequested()) return false;
        const uint64_t piece = std::min(kPieceBytes, size - have);
        if (have + piece > room) {
            const uint64_t grown = std::min(size, std::max(room * 2, have + piece));
            void* bigger = std::realloc(file->data, static_cast<size_t>(grown));
            if (bigger == nullptr) break;
            file->data = bigger;
            room = grown;
        }
        uint32_t count = 0;
        if (!VFileReadFile(in, static_cast<uint8_t*>(file->data) + have, static_cast<uint32_t>(piece), &count) ||
            count != piece) {
            break;
        }
        have += piece;
    }
    if (have == size) {
        file->size = size;
        return true;
    }
    if (file->capacity == 0) {
        // Its own buffer holds nothing worth keeping.
        std::free(file->data);
        file->data = nullptr;
        file->size = 0;
    }
    return false;
}

EntryReader::Verdict EntryReader::Check(const File& file) const {
    if (!file.hasDigest) return Verdict::kMatched;
    Valdrex::Hash::MD5Context context;
    Valdrex::Hash::MD5Init(&context);
    const auto* bytes = static_cast<const uint8_t*>(file.data);
    for (uint64_t at = 0; at < file.size; at += kPieceBytes) {
        if (at > 0 && StopRequested()) return Verdict::kStopped;
        Valdrex::Hash::MD5Update(&context, bytes + at, static_cast<size_t>(std::min(kPieceBytes, file.size - at)));
    }
    uint8_t digest[16];
    Valdrex::Hash::MD5Final(&context, digest);
    return std::memcmp(digest, file.stored, sizeof digest) == 0 ? Verdict::kMatched : Verdict::kDiffers;
}

void* EntryReader::TakeBuffer(size_t size, size_t* capacity) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (size_t i = 0; i < spare_.size(); ++i) {
            if (spare_[i].second >= size) {
                void* buffer = spare_[i].first;
                *capacity = spare_[i].second;
                spareBytes_ -= spare_[i].second;
                spare_[i] = spare_.back();
                spare_.pop_back();
                return buffer;
            }
        }
    }
    *capacity = std::max<size_t>(size, kSmallestBuffer);
    return std::malloc(*capacity);
}

// --- The threads ---

void EntryReader::ReadAll() {
    for (;;) {
        size_t index = 0;
        bool checkHere = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            roomCame_.wait(lock, [this] { return RoomCame(); });
            if (StopRequested()) EnterPhase(Phase::kStopped);
            if (phase_ >= Phase::kDiffered || claimed_ >= names_.size() || claimed_ > failedAt_) break;
            index = claimed_++;
            checkHere = digestThreads_ == 0;
        }
        std::unique_ptr<File> file = Load(index);
        Verdict verdict = Verdict::kMatched;
        if (file != nullptr && file->loaded && checkHere) verdict = Check(*file);
        std::lock_guard<std::mutex> hold(mutex_);
        if (file == nullptr || verdict == Verdict::kStopped) {
            if (file != nullptr) std::free(file->data);
            EnterPhase(Phase::kStopped);
            break;
        }
        if (!file->loaded) {
            // The extractor reports it in its place.
            file->checked = file->matched = true;
            failedAt_ = std::min(failedAt_, index);
        } else if (checkHere) {
            file->checked = true;
            file->matched = verdict == Verdict::kMatched;
        }
        Publish(std::move(file));
    }
    std::lock_guard<std::mutex> hold(mutex_);
    if (--readersRunning_ == 0) {
        EnterPhase(Phase::kRead);
        // Also after a difference: DiffersBefore waits for the last load.
        WakeAll();
    }
}

void EntryReader::CheckAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        checkCame_.wait(lock, [this] { return CheckCame(); });
        if (phase_ >= Phase::kDiffered || checkNext_ >= loadedCount_) return;
        File* file = window_[checkNext_ - base_].get();
        ++checkNext_;
        if (file->checked) continue;  // one that failed to load
        file->checking = true;
        lock.unlock();
        const Verdict verdict = Check(*file);
        lock.lock();
        file->checking = false;
        if (verdict == Verdict::kStopped) {
            EnterPhase(Phase::kStopped);
            return;
        }
        file->checked = true;
        file->matched = verdict == Verdict::kMatched;
        NoteChecked(*file);
        Release(file);
        settled_.notify_all();
    }
}

// --- The shared state, mutex held ---

void EntryReader::EnterPhase(Phase phase) {
    if (phase <= phase_) return;
    phase_ = phase;
    if (phase == Phase::kStopped) stopped_.store(true, std::memory_order_relaxed);
    WakeAll();
}

void EntryReader::WakeAll() {
    nextCame_.notify_all();
    checkCame_.notify_all();
    roomCame_.notify_all();
    settled_.notify_all();
}

void EntryReader::NoteChecked(const File& file) {
    if (!file.matched) {
        firstDiffering_ = std::min(firstDiffering_, file.index);
        EnterPhase(Phase::kDiffered);
    }
    if (Unchecked(file)) ++unchecked_;
}

void EntryReader::Publish(std::unique_ptr<File> file) {
    heldBytes_ += static_cast<size_t>(file->size);
    pending_.emplace(file->index, std::move(file));
    // Files enter the window in their order, up to the first that could
    // not be read.
    bool came = false;
    while (!pending_.empty() && pending_.begin()->first == loadedCount_ && loadedCount_ <= failedAt_) {
        std::unique_ptr<File> next = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        if (next->checked) NoteChecked(*next);
        window_.push_back(std::move(next));
        ++loadedCount_;
        came = true;
    }
    if (came) {
        nextCame_.notify_one();
        checkCame_.notify_all();
        settled_.notify_all();
    }
}

void EntryReader::GiveBack(File* file) {
    // Buffers of the pool's size come back to it while it holds less than
    // kSpareBytes (and the budget); others are freed.
    if (file->capacity != 0 && spareBytes_ + file->capacity <= std::min(budget_, kSpareBytes)) {
        spare_.emplace_back(file->data, file->capacity);
        spareBytes_ += file->capacity;
    } else {
        std::free(file->data);
    }
    file->data = nullptr;
}

void EntryReader::Release(File* file) {
    // A file written and checked gives its memory back; records leave the
    // window from its front, so that indices stay base_ + position.
    if (file->written && file->checked && file->data != nullptr) {
        heldBytes_ -= static_cast<size_t>(file->size);
        GiveBack(file);
        roomCame_.notify_one();
    }
    while (!window_.empty() && window_.front()->data == nullptr && window_.front()->written &&
           window_.front()->checked) {
        window_.pop_front();
        ++base_;
    }
}

bool EntryReader::NextCame() const { return loadedCount_ > next_ || phase_ >= Phase::kRead; }

bool EntryReader::CheckCame() const { return checkNext_ < loadedCount_ || phase_ >= Phase::kRead; }

bool EntryReader::RoomCame() const { return heldBytes_ < budget_ || phase_ >= Phase::kDiffered; }

bool EntryReader::SettledBefore(size_t end) const {
    if (firstDiffering_ < end || phase_ == Phase::kStopped) return true;
    // Every file before `end` that will ever come has come ...
    if (loadedCount_ < end && readersRunning_ > 0) return false;
    // ... and is checked (released ones are). After a difference the digest
    // threads take no more: only a file one of them holds is awaited.
    for (const auto& file : window_) {
        if (file->index >= end) break;
        if (!file->checked && (file->checking || firstDiffering_ == SIZE_MAX)) return false;
    }
    return true;
}

// --- The extractor's side ---

EntryReader::File* EntryReader::Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (next_ >= names_.size()) return nullptr;
    if (phase_ == Phase::kSolo) {
        if (next_ > failedAt_) return nullptr;
        lock.unlock();
        std::unique_ptr<File> file = Load(next_);
        Verdict verdict = Verdict::kMatched;
        if (file != nullptr && file->loaded) verdict = Check(*file);
        lock.lock();
        if (file == nullptr || verdict == Verdict::kStopped) {
            if (file != nullptr) std::free(file->data);
            EnterPhase(Phase::kStopped);
            return nullptr;
        }
        file->checked = true;
        file->matched = verdict == Verdict::kMatched;
        if (!file->loaded) failedAt_ = next_;
        Publish(std::move(file));
    }
    nextCame_.wait(lock, [this] { return NextCame(); });
    if (phase_ >= Phase::kDiffered || loadedCount_ <= next_) return nullptr;
    return window_[next_++ - base_].get();
}

void EntryReader::Done(File* file) {
    std::lock_guard<std::mutex> hold(mutex_);
    file->written = true;
    Release(file);
}

bool EntryReader::Differs(std::string* name) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (firstDiffering_ == SIZE_MAX) return false;
    if (name != nullptr) *name = names_[firstDiffering_];
    return true;
}

bool EntryReader::DiffersBefore(size_t end, std::string* name) {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [this, end] { return SettledBefore(end); });
    if (firstDiffering_ >= end) return false;
    if (name != nullptr) *name = names_[firstDiffering_];
    return true;
}

bool EntryReader::WaitChecked(std::string* name, int32_t* unchecked) {
    const bool differs = DiffersBefore(names_.size(), name);
    bool stopped = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopped = phase_ == Phase::kStopped;
    }
    Stop();
    if (unchecked != nullptr) {
        std::lock_guard<std::mutex> hold(mutex_);
        *unchecked = unchecked_;
    }
    return !differs && !stopped;
}

void EntryReader::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        EnterPhase(Phase::kStopped);
    }
    // Each thread ends within one piece of what it loads or checks.
    for (Valdrex::Thread::ThreadHandle* thread : threads_) {
        Valdrex::Thread::Join(thread);
        Valdrex::Thread::Release(thread);
    }
    threads_.clear();
}

}  // namespace Bootstrapper
