// Fuzz target for the partial files' on-disk forms: any bytes as a
// single-form file (trailer, bitfield, tail checks, an open that loads or
// starts afresh) and as a split file's ".meta" either work or fail cleanly.
// Retry waits of the opens are not slept.
//
// The files live in memory: a file layer on top of the stack serves every
// name of this process from an anonymous memory file (memfd),
// reopened for each handle through its /proc/self/fd name, so the layers
// below work on ordinary descriptors, while flushes, truncations and
// deletes never reach a disk. Only the ".lock" files go down to a real
// folder (tmpfs where there is one), and are gone with their release: a
// lock's check of who holds its name needs a real file system.
#include "core/file/file_stack.h"
#include "core/util/run_control.h"
#include "streaming/partial/partial_file.h"
#include "streaming/partial/partial_trailer.h"
#include "streaming/partial/split_partial_file.h"
#include "streaming/partial/stack_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

namespace F = Valdrex::File;
namespace St = Valdrex::Storage;

void NoSleep(uint32_t) {}

// The start of this process's file names, in a real folder where the lock
// files go too (tmpfs where there is one).
const std::string& Prefix() {
    static const std::string prefix = [] {
        struct stat info {};
        const bool shm = stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) && access("/dev/shm", W_OK) == 0;
        return std::string(shm ? "/dev/shm" : "/tmp") + "/hcy-partial-fuzz-" + std::to_string(getpid()) + "-";
    }();
    return prefix;
}

std::map<std::string, int>& MemoryFiles() {
    static std::map<std::string, int> files;
    return files;
}

// A path this layer serves: one of this process's names, but not a lock file.
bool InMemory(const char* path) {
    if (!path) return false;
    const std::string p = path;
    const std::string& prefix = Prefix();
    if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) return false;
    return !(p.size() >= 5 && p.compare(p.size() - 5, 5, ".lock") == 0);
}

bool OpOpen(F::Layer** self, F::OperationBlock* b) {
    if (!InMemory(b->path)) return F::DispatchNext(self, b);
    auto& files = MemoryFiles();
    auto found = files.find(b->path);
    if (found != files.end() && (b->flags & F::OPEN_CREATE_NEW)) return false;
    if (found == files.end()) {
        if (b->flags & F::OPEN_EXISTING) return false;
        const int fd = memfd_create("partial", MFD_CLOEXEC);
        if (fd < 0) return false;
        found = files.emplace(b->path, fd).first;
    }
    const std::string name = "/proc/self/fd/" + std::to_string(found->second);
    F::OperationBlock below = *b;
    below.path = name.c_str();
    below.flags = (b->flags & ~(F::OPEN_CREATE_NEW | F::OPEN_DELETE_AFTER_OPEN)) | F::OPEN_EXISTING;
    below.noFollow = 0;  // the /proc name is a link by nature
    if (!F::DispatchNext(self, &below)) return false;
    b->handle = below.handle;
    return true;
}

bool OpDelete(F::Layer** self, F::OperationBlock* b) {
    if (!InMemory(b->path)) return F::DispatchNext(self, b);
    auto& files = MemoryFiles();
    auto found = files.find(b->path);
    if (found == files.end()) return false;
    close(found->second);  // open handles keep their own descriptors, as after an unlink
    files.erase(found);
    return true;
}

bool OpPathType(F::Layer** self, F::OperationBlock* b) {
    if (!InMemory(b->path)) return F::DispatchNext(self, b);
    F::FileInfo* info = b->info ? b->info : &b->infoBuffer;
    b->info = info;
    info->type = MemoryFiles().count(b->path) ? F::PATH_FILE : F::PATH_NONE;
    return true;
}

bool OpGetInfo(F::Layer** self, F::OperationBlock* b) {
    if (!InMemory(b->path)) return F::DispatchNext(self, b);
    auto found = MemoryFiles().find(b->path);
    if (found == MemoryFiles().end()) return false;
    const std::string name = "/proc/self/fd/" + std::to_string(found->second);
    F::OperationBlock below = *b;
    below.path = name.c_str();
    const bool ok = F::DispatchNext(self, &below);
    if (ok && below.info == &below.infoBuffer) {
        b->infoBuffer = below.infoBuffer;
        b->info = &b->infoBuffer;
    } else if (ok) {
        b->info = below.info;
    }
    return ok;
}

const F::OperationTable* MemoryLayerOps() {
    static const F::OperationTable table = [] {
        F::OperationTable t{};
        t[F::FILEOP_OPEN / 4] = &OpOpen;
        t[F::FILEOP_DELETE / 4] = &OpDelete;
        t[F::FILEOP_GET_PATH_TYPE / 4] = &OpPathType;
        t[F::FILEOP_GET_INFO / 4] = &OpGetInfo;
        return t;
    }();
    return &table;
}

void PutFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    F::FileHandle* handle =
        St::StackOpen(F::GetStackTop(), path.c_str(), F::OPEN_READ | F::OPEN_WRITE | F::OPEN_CREATE_ALWAYS, 0600);
    if (!handle) return;
    if (size > 0) St::StackWrite(F::GetStackTop(), handle, data, 0, size);
    St::StackClose(F::GetStackTop(), handle);
}

void RemoveFile(const std::string& path) { St::StackDelete(F::GetStackTop(), path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = false;
    if (!ready) {
        Valdrex::RunControl::Seam seam;
        seam.sleepMs = &NoSleep;
        Valdrex::RunControl::SetSeamForTesting(seam);
        F::PushLayer(F::GetStackTop(), MemoryLayerOps());
        ready = true;
    }
    const std::string path = Prefix() + "data";
    PutFile(path, data, size);
    St::LowerStack stack;
    uint64_t storedSize = 0;
    uint32_t version = 0;
    int32_t chunk = 0;
    if (F::FileHandle* handle = St::StackOpen(stack.get(), path.c_str(), F::OPEN_READ, 0600)) {
        St::ChunkBitfield* bits = nullptr;
        St::PartialSource stored;
        if (St::ReadPartialFileTrailer(stack.get(), handle, &bits, &chunk, &storedSize, &version, &stored))
            St::GetBitfieldFactory()->Free(bits);
        St::IsPartialTailComplete(stack.get(), handle, 0, size);
        St::StackClose(stack.get(), handle);
    }
    // Opened as what its trailer says it is (bounded), or as a small file.
    const uint64_t expect = storedSize <= (1u << 20) ? storedSize : 1000;
    // An open that names a source (the input's first bytes) half the time.
    St::PartialSource source;
    source.known = size % 2 == 1;
    std::copy(data, data + std::min<size_t>(size, source.digest.size()), source.digest.begin());
    St::OpenOptions options;
    options.source = &source;
    std::unique_ptr<St::PartialFile> file(St::PartialFile::Open(stack.get(), path.c_str(), expect, version, &options));
    if (file) file->IsRangeLocal(0, expect);
    file.reset();
    // The same bytes as a split file's meta.
    const std::string split = path + "-split";
    PutFile(split, data, 0);
    PutFile(split + ".meta", data, size);
    std::unique_ptr<St::SplitPartialFile> meta(St::SplitPartialFile::Open(stack.get(), split.c_str(), 5000, 1, nullptr));
    meta.reset();
    RemoveFile(path);
    RemoveFile(split);
    RemoveFile(split + ".meta");
    return 0;
}
