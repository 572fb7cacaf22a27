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

namespace Bootstrapper {

namespace {

constexpr int kMostDigestThreads = 3;
constexpr int kMostReaderThreads = 2;

constexpr uint64_t kPooledFileBytes = 8u << 20;

// A file that has bytes and no stored MD5 to compare them with (an empty
// file has nothing that could differ: packages store no MD5 for those).
bool Unchecked(const EntryReader::File& file) { return file.loaded && !file.hasDigest && file.size > 0; }

}  // namespace

std::unique_ptr<EntryReader::File> EntryReader::Load(size_t index) {
    auto file = std::make_unique<File>();
    file->index = index;
    file->name = names_[index];
    HVFILE in = nullptr;
    if (VFileOpenFile(archive_, file->name.c_str(), 0, &in) != 0 && in != nullptr) {
        file->hasDigest = VFileGetFileMD5(in, file->stored);
        const int64_t size = VFileGetFileSize(in);
        if (size >= 0 && static_cast<uint64_t>(size) <= kPooledFileBytes) {
            // Most files fit a buffer an earlier one gave back: no fresh
            // pages to fault in and clear for every file.
            file->size = static_cast<uint64_t>(size);
            file->data = TakeBuffer(static_cast<size_t>(size), &file->capacity);
            uint32_t count = 0;
            file->loaded = file->data != nullptr &&
                           (size == 0 || (VFileReadFile(in, file->data, static_cast<uint32_t>(size), &count) &&
                                          count == static_cast<uint32_t>(size)));
        } else {
            // The load grows its buffer with what was read, so a size that
            // only the entry claims costs no memory.
            file->loaded = VFileLoadOpenFile(in, &file->data, &file->size, 0) && file->data != nullptr;
            file->capacity = 0;
        }
    }
    if (in != nullptr) VFileCloseFile(in);
    return file;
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

void EntryReader::GiveBack(File* file) {
    // Mutex held. Buffers of the pool's size come back to it while it
    // holds less than the budget; others are freed.
    if (file->capacity != 0 && spareBytes_ + file->capacity <= budget_) {
        spare_.emplace_back(file->data, file->capacity);
        spareBytes_ += file->capacity;
    } else {
        std::free(file->data);
    }
    file->data = nullptr;
}

EntryReader::EntryReader(HVARCHIVE archive, std::vector<std::string> names, int digestThreads, size_t budgetBytes,
                         int readerThreads)
    : archive_(archive), names_(std::move(names)), digestThreads_(std::max(0, digestThreads)),
      readerThreads_(std::max(1, readerThreads)), budget_(budgetBytes) {}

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

void EntryReader::Start() {
    Valdrex::Thread::ThreadHandle* thread = nullptr;
    for (int i = 0; i < readerThreads_; ++i) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!Valdrex::Thread::Create(&EntryReader::ReaderMain, this, &thread, "Extractor Reader")) break;
        threads_.push_back(thread);
        ++readersRunning_;
    }
    if (threads_.empty()) return;
    started_ = true;
    const size_t readers = threads_.size();
    for (int i = 0; i < digestThreads_; ++i) {
        thread = nullptr;
        if (!Valdrex::Thread::Create(&EntryReader::DigestMain, this, &thread, "Extractor Digest")) break;
        threads_.push_back(thread);
    }
    if (threads_.size() == readers) {
        // No digest thread: the readers check what they load.
        std::lock_guard<std::mutex> hold(mutex_);
        digestThreads_ = 0;
    }
}

int32_t EntryReader::ReaderMain(void* self) {
    static_cast<EntryReader*>(self)->ReadAll();
    return 0;
}

int32_t EntryReader::DigestMain(void* self) {
    static_cast<EntryReader*>(self)->CheckAll();
    return 0;
}

void EntryReader::ReadAll() {
    for (;;) {
        size_t index = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [this] { return stop_ || firstDiffering_ != SIZE_MAX || heldBytes_ < budget_; });
            if (stop_ || firstDiffering_ != SIZE_MAX || claimed_ >= names_.size() || claimed_ > failedAt_) break;
            index = claimed_++;
        }
        std::unique_ptr<File> file = Load(index);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!file->loaded) {
            file->checked = file->matched = true;  // the extractor reports it in its place
            failedAt_ = std::min(failedAt_, index);
        } else if (digestThreads_ == 0) {
            lock.unlock();
            Check(file.get());
            lock.lock();
            file->checked = true;
        }
        heldBytes_ += static_cast<size_t>(file->size);
        pending_.emplace(index, std::move(file));
        // Files enter the window in their order, up to the first that
        // could not be read.
        bool came = false;
        while (!pending_.empty() && pending_.begin()->first == loadedCount_ && loadedCount_ <= failedAt_) {
            std::unique_ptr<File> next = std::move(pending_.begin()->second);
            pending_.erase(pending_.begin());
            if (next->checked && !next->matched) {
                firstDiffering_ = std::min(firstDiffering_, next->index);
                NotifyDiffering();
            }
            if (next->checked && Unchecked(*next)) ++unchecked_;
            window_.push_back(std::move(next));
            ++loadedCount_;
            came = true;
        }
        if (came) {
            loaded_.notify_one();
            work_.notify_all();
            checked_.notify_all();
        }
    }
    std::lock_guard<std::mutex> hold(mutex_);
    if (--readersRunning_ == 0) {
        readerDone_ = true;
        NotifyEnd();
    }
}

void EntryReader::CheckAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] {
            return stop_ || firstDiffering_ != SIZE_MAX || checkNext_ < loadedCount_ || readerDone_;
        });
        if (stop_ || firstDiffering_ != SIZE_MAX) return;
        if (checkNext_ >= loadedCount_) {
            if (readerDone_) return;
            continue;
        }
        File* file = window_[checkNext_ - base_].get();
        ++checkNext_;
        if (file->checked) continue;  // one that failed to load
        file->checking = true;
        lock.unlock();
        Check(file);
        lock.lock();
        file->checking = false;
        file->checked = true;
        if (!file->matched) {
            firstDiffering_ = std::min(firstDiffering_, file->index);
            NotifyDiffering();
        }
        if (Unchecked(*file)) ++unchecked_;
        Release(file);
        checked_.notify_all();
    }
}

void EntryReader::Check(File* file) {
    if (!file->hasDigest) {
        file->matched = true;
        return;
    }
    uint8_t digest[16];
    Valdrex::Hash::MD5(digest, file->data, static_cast<size_t>(file->size));
    file->matched = std::memcmp(digest, file->stored, sizeof digest) == 0;
}

void EntryReader::Release(File* file) {
    // A file written and checked gives its memory back; records leave the
    // window from its front, so that indices stay base_ + position.
    if (file->written && file->checked && file->data != nullptr) {
        heldBytes_ -= static_cast<size_t>(file->size);
        GiveBack(file);
        room_.notify_one();
    }
    while (!window_.empty() && window_.front()->data == nullptr && window_.front()->written &&
           window_.front()->checked) {
        window_.pop_front();
        ++base_;
    }
}

EntryReader::File* EntryReader::Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (next_ >= names_.size()) return nullptr;
    if (!started_) {
        if (firstDiffering_ != SIZE_MAX || readerDone_) return nullptr;
        lock.unlock();
        std::unique_ptr<File> file = Load(next_);
        if (file->loaded) {
            Check(file.get());
        } else {
            file->matched = true;
        }
        lock.lock();
        file->checked = true;
        if (!file->matched) firstDiffering_ = next_;
        if (Unchecked(*file)) ++unchecked_;
        readerDone_ = !file->loaded;
        heldBytes_ += static_cast<size_t>(file->size);
        window_.push_back(std::move(file));
        ++loadedCount_;
    }
    loaded_.wait(lock, [this] {
        return stop_ || firstDiffering_ != SIZE_MAX || loadedCount_ > next_ || readerDone_;
    });
    if (stop_ || firstDiffering_ != SIZE_MAX || loadedCount_ <= next_) return nullptr;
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
    const auto settled = [this, end] {
        if (firstDiffering_ < end) return true;
        // Every file before `end` that will ever come has come ...
        if (loadedCount_ < end && !readerDone_ && !stop_) return false;
        // ... and is checked (released ones are).
        for (const auto& file : window_) {
            if (file->index >= end) break;
            // A file a digest thread has is checked soon; after a difference
            // the threads take no more.
            if (!file->checked && !stop_ && (file->checking || firstDiffering_ == SIZE_MAX)) return false;
        }
        return true;
    };
    checked_.wait(lock, settled);
    if (firstDiffering_ >= end) return false;
    if (name != nullptr) *name = names_[firstDiffering_];
    return true;
}

bool EntryReader::WaitChecked(std::string* name, int32_t* unchecked) {
    const bool differs = DiffersBefore(names_.size(), name);
    Stop();
    if (unchecked != nullptr) {
        std::lock_guard<std::mutex> hold(mutex_);
        *unchecked = unchecked_;
    }
    return !differs;
}

void EntryReader::NotifyDiffering() {
    loaded_.notify_all();
    work_.notify_all();
    room_.notify_all();
    checked_.notify_all();
}

void EntryReader::NotifyEnd() { NotifyDiffering(); }

void EntryReader::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
        NotifyEnd();
    }
    
    for (Valdrex::Thread::ThreadHandle* thread : threads_) {
        Valdrex::Thread::Join(thread);
        Valdrex::Thread::Release(thread);
    }
    threads_.clear();
}

}  // namespace Bootstrapper
