// The package's signature digest, computed while the package downloads: a
// "Package Digest" thread reads each stretch of the package file once the
// download loop has made it local (so its every block matched its digest),
// in order, through the package's one file handle, and feeds it to the
// archive's streamed signature check. Stretches that were local before the
// download began (a resumed download) are read the same way. Once the
// download is done, authentication is the RSA check alone; when the feed
// could not see the whole file, the caller authenticates by reading.
//
// Thread safety: Advance, Finish and the destructor are called by the
// thread that downloads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "archive/handle/archive_handle.h"
#include "archive/sign/streamed_signature.h"
#include "core/file/file_types.h"

namespace Valdrex {
namespace Thread {
struct ThreadHandle;
}
}  // namespace Valdrex

namespace Bootstrapper {

class PackageDigest {
public:
    // `file` is the package's core file of `size` bytes; it outlives this.
    PackageDigest(Valdrex::File::FileHandle* file, uint64_t size);
    ~PackageDigest();
    PackageDigest(const PackageDigest&) = delete;
    PackageDigest& operator=(const PackageDigest&) = delete;

    // Starts the thread; without one (no key, or the system refused the
    // thread) nothing is fed and Authenticate gives no verdict.
    void Start();
    // The package is local from its start up to `end`.
    void Advance(uint64_t end);
    // Waits until everything local is fed and ends the thread.
    void Finish();
    // After Finish: the verdict of the streamed check (false with result 0
    // when it cannot tell).
    bool Authenticate(HVARCHIVE archive, uint32_t* result);

private:
    static int32_t Main(void* self);
    void FeedAll();

    Valdrex::File::FileHandle* file_;
    uint64_t size_;
    Valdrex::Vellio::StreamedSignature signature_;
    Valdrex::Thread::ThreadHandle* thread_ = nullptr;

    std::mutex mutex_;
    std::condition_variable advanced_;
    uint64_t local_ = 0;   // local from 0 up to here
    uint64_t fed_ = 0;     // read and fed up to here (written by the thread)
    bool waiting_ = false;
    bool finishing_ = false;
    bool failed_ = false;  // a read failed: the feed has a hole
};

}  // namespace Bootstrapper
