// Fuzz target for the partial files' on-disk forms: any bytes as a
// single-form file (trailer, bitfield, tail checks, an open that loads or
// starts afresh) and as a split file's ".meta" either work or fail cleanly.
// Retry waits of the opens are not slept. The files live in memory (tmpfs,
// /dev/shm where there is one), so flushes and unlinks cost nothing and a
// short run covers many inputs; the lock files still meet a real file
// system, which their check of who holds the name needs.
#include "core/util/run_control.h"
#include "streaming/partial/partial_file.h"
#include "streaming/partial/partial_trailer.h"
#include "streaming/partial/split_partial_file.h"
#include "streaming/partial/stack_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

namespace St = Valdrex::Storage;

void NoSleep(uint32_t) {}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    if (size > 0 && write(fd, data, size) < 0) {
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool seamed = false;
    if (!seamed) {
        Valdrex::RunControl::Seam seam;
        seam.sleepMs = &NoSleep;
        Valdrex::RunControl::SetSeamForTesting(seam);
        seamed = true;
    }
    static const std::string root = [] {
        struct stat info {};
        return stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) && access("/dev/shm", W_OK) == 0
                   ? std::string("/dev/shm")
                   : std::string("/tmp");
    }();
    const std::string path = root + "/hcy-partial-fuzz-" + std::to_string(getpid());
    WriteFile(path, data, size);
    St::LowerStack stack;
    uint64_t storedSize = 0;
    uint32_t version = 0;
    int32_t chunk = 0;
    if (Valdrex::File::FileHandle* handle = St::StackOpen(stack.get(), path.c_str(), Valdrex::File::OPEN_READ, 0600)) {
        St::ChunkBitfield* bits = nullptr;
        if (St::ReadPartialFileTrailer(stack.get(), handle, &bits, &chunk, &storedSize, &version))
            St::GetBitfieldFactory()->Free(bits);
        St::IsPartialTailComplete(stack.get(), handle, 0, size);
        St::StackClose(stack.get(), handle);
    }
    // Opened as what its trailer says it is (bounded), or as a small file.
    const uint64_t expect = storedSize <= (1u << 20) ? storedSize : 1000;
    std::unique_ptr<St::PartialFile> file(St::PartialFile::Open(stack.get(), path.c_str(), expect, version, nullptr));
    if (file) file->IsRangeLocal(0, expect);
    file.reset();
    // The same bytes as a split file's meta.
    const std::string split = path + "-split";
    WriteFile(split, data, 0);
    WriteFile(split + ".meta", data, size);
    std::unique_ptr<St::SplitPartialFile> meta(St::SplitPartialFile::Open(stack.get(), split.c_str(), 5000, 1, nullptr));
    meta.reset();
    std::remove(path.c_str());
    std::remove(split.c_str());
    std::remove((split + ".meta").c_str());
    return 0;
}
