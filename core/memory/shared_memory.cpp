/*
 * Maps one POSIX shared-memory object twice: the header area from offset 0, the data area right
 * behind it. Open fills a Segment step by step, and Close releases whatever has been set so far,
 * so failed steps after the allocation go through Close.
 */
#include "core/memory/shared_memory.h"

#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "core/file/path.h"
#include "core/string/string.h"
#include "platform/page_size.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace Valdrex {
namespace SharedMemory {

namespace {

// With 4,096-byte pages, 264 becomes 4,096 and 4,097 becomes 8,192. The data area starts at the
// rounded header size because mmap takes only page-aligned offsets.
std::size_t RoundUpToPage(uint64_t bytes) {
    const uint64_t page = Platform::PageSize();
    return static_cast<std::size_t>((bytes + page - 1) / page * page);
}

}  // namespace

std::size_t HeaderAreaSize() { return RoundUpToPage(kHeaderBytes); }

bool MakeName(const char* path, int32_t number, char (&name)[kNameCapacity]) {
    char lowered[1024];
    String::Copy(lowered, path, sizeof lowered);  // cut to 1,023 characters
    for (char* c = lowered; *c != '\0'; ++c) *c = String::ToLowerAscii(*c);
    File::UnifySeparators(lowered, lowered, sizeof lowered);
    for (char* c = lowered; *c != '\0'; ++c) {
        if (*c == '\\') *c = '/';
    }
    // Holds the longest case: 1,023 path characters, 11 for the number and the terminator make
    // 1,035.
    char text[1040];
    std::snprintf(text, sizeof text, "%s%d", lowered, number);
    uint8_t digest[16];
    Hash::MD5String(digest, text);
    Hex::FromDigest(digest, name, sizeof name);
    return true;
}

Segment* Open(const char* name, uint32_t dataLength) {
    if (name == nullptr || dataLength == 0) return nullptr;
    Segment* segment = new Segment;
    const std::size_t headerSize = HeaderAreaSize();
    const uint64_t objectSize = static_cast<uint64_t>(headerSize) + dataLength;
    const std::size_t dataMapping = RoundUpToPage(dataLength);
    // dataSize has 32 bits and Close unmaps by it. With 4,096-byte pages, lengths from
    // 4,294,963,201 up round to 2^32 and are refused.
    if (dataMapping > UINT32_MAX) {
        Close(segment);
        return nullptr;
    }

    segment->descriptor = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (segment->descriptor < 0) {
        Close(segment);
        return nullptr;
    }
    struct stat info;
    // O_CREAT also opens an existing object, so the owner is compared before ftruncate can resize
    // it.
    if (fstat(segment->descriptor, &info) != 0 || info.st_uid != geteuid() ||
        (objectSize > static_cast<uint64_t>(info.st_size) &&
         ftruncate(segment->descriptor, static_cast<off_t>(objectSize)) != 0)) {
        Close(segment);
        return nullptr;
    }
    void* data = mmap(nullptr, dataMapping, PROT_READ | PROT_WRITE, MAP_SHARED, segment->descriptor,
                      static_cast<off_t>(headerSize));
    // MAP_FAILED is not null, so it is never stored; a null field tells Close that there is
    // nothing to unmap.
    if (data != MAP_FAILED) {
        segment->data = data;
        segment->dataSize = static_cast<uint32_t>(dataMapping);
    }
    void* header = mmap(nullptr, headerSize, PROT_READ | PROT_WRITE, MAP_SHARED, segment->descriptor, 0);
    if (header != MAP_FAILED) segment->header = header;
    if (segment->data == nullptr || segment->header == nullptr) {
        Close(segment);
        return nullptr;
    }
    return segment;
}

// Accepts a partly opened segment. Descriptor 0 is valid, hence the test against -1's side of
// zero.
void Close(Segment* segment) {
    if (segment == nullptr) return;
    if (segment->data != nullptr) munmap(segment->data, segment->dataSize);
    if (segment->header != nullptr) munmap(segment->header, HeaderAreaSize());
    if (segment->descriptor >= 0) close(segment->descriptor);
    delete segment;
}

}  // namespace SharedMemory
}  // namespace Valdrex
