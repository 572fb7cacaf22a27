/*
 * Feeds a growing file to a streamed signature check on a second thread, in order and in pieces of
 * at most 1 MiB. Advance raises local_, FeedAll reads from fed_ towards it, and the bytes between
 * the two are still to be fed. Finish lets the thread catch up and joins it, which Authenticate
 * requires before it uses the signature.
 */
#include "bootstrapper/update/package_digest.h"

#include <algorithm>
#include <vector>

#include "core/file/file_api.h"
#include "core/thread/thread.h"

namespace Bootstrapper {

namespace {

// Read and fed at a time; the thread is woken once this much is waiting.
constexpr uint64_t kPieceBytes = 1u << 20;

}  // namespace

PackageDigest::PackageDigest(Valdrex::File::FileHandle* file, uint64_t size) : file_(file), size_(size) {}

PackageDigest::~PackageDigest() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        finishing_ = true;
        failed_ = true;  // stopped early: what was fed is not the whole file
        advanced_.notify_all();
    }
    // The join comes before the members are destroyed, as the thread still uses the mutex, the
    // file and the signature.
    if (thread_ != nullptr) {
        Valdrex::Thread::Join(thread_);
        Valdrex::Thread::Release(thread_);
    }
}

void PackageDigest::Start() {
    if (!signature_.Usable() || file_ == nullptr) return;
    if (!Valdrex::Thread::Create(&PackageDigest::Main, this, &thread_, "Package Digest")) thread_ = nullptr;
}

int32_t PackageDigest::Main(void* self) {
    static_cast<PackageDigest*>(self)->FeedAll();
    return 0;
}

void PackageDigest::Advance(uint64_t end) {
    std::lock_guard<std::mutex> hold(mutex_);
    local_ = std::max(local_, std::min(end, size_));
    // With fed_ at 0, reaching 400 KiB wakes nobody and 1200 KiB does; the 176 KiB left after that
    // piece wait for more data, the end of the file or Finish. No wake-up is lost when waiting_ is
    // false, because the thread tests the same condition under the mutex before it sleeps.
    if (waiting_ && (local_ - fed_ >= kPieceBytes || local_ == size_)) advanced_.notify_one();
}

void PackageDigest::Finish() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        finishing_ = true;
        advanced_.notify_all();
    }
    if (thread_ != nullptr) {
        Valdrex::Thread::Join(thread_);
        Valdrex::Thread::Release(thread_);
        thread_ = nullptr;
    }
}

void PackageDigest::FeedAll() {
    std::vector<uint8_t> piece(kPieceBytes);
    for (;;) {
        uint64_t from = 0, to = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            waiting_ = true;
            advanced_.wait(lock, [this] {
                return failed_ || local_ - fed_ >= kPieceBytes || local_ == size_ || finishing_;
            });
            waiting_ = false;
            // Finishing alone does not end the loop while local bytes are unfed; a failure does,
            // at once.
            if (failed_ || (local_ == fed_ && (finishing_ || fed_ == size_))) return;
            from = fed_;
            to = std::min(local_, from + kPieceBytes);
        }
        const uint32_t length = static_cast<uint32_t>(to - from);
        // Read without the mutex, so that Advance does not wait for the disk; from stays right
        // because only this thread changes fed_.
        const bool read = Valdrex::File::ReadExact(file_, piece.data(), static_cast<int64_t>(from), length, 0);
        if (read) signature_.Feed(piece.data(), length);
        std::lock_guard<std::mutex> hold(mutex_);
        if (!read) {
            failed_ = true;
            return;
        }
        fed_ = to;
    }
}

bool PackageDigest::Authenticate(HVARCHIVE archive, uint32_t* result) {
    if (result != nullptr) *result = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // A thread_ still set means Finish has not run; a hole or an unread tail also gives no
        // verdict.
        if (failed_ || fed_ != size_ || thread_ != nullptr) return false;
    }
    return signature_.Authenticate(archive, size_, result);
}

}  // namespace Bootstrapper
