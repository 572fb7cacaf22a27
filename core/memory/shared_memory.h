// Named POSIX shared-memory segments, through which several processes see
// the same chunk bitfield of a partially downloaded file. A segment is a
// header area (264 bytes rounded up to whole pages) followed by the data
// area; the contents of both belong to the caller. Closing never removes
// the object, so a later opener of the same name sees the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Valdrex {
namespace SharedMemory {

constexpr std::size_t kHeaderBytes = 264;
constexpr std::size_t kNameCapacity = 33;  // 32 hexadecimal digits and the terminator

struct Segment {
    std::string name;           // left empty
    uint32_t dataSize = 0;      // length of the data mapping
    int32_t descriptor = -1;
    void* data = nullptr;       // null when not mapped
    void* header = nullptr;
};

// The header area: kHeaderBytes rounded up to the system's page size.
std::size_t HeaderAreaSize();

// The segment name of a file: the MD5 digits of the path lower-cased with
// uniform "/" separators and `number` appended. Always true.
bool MakeName(const char* path, int32_t number, char (&name)[kNameCapacity]);

// Opens (creating with mode 0600 when missing) and maps the segment. The
// object only ever grows, so a later opener asking for less never cuts the
// mapping of an earlier one. Null for a data length of 0, a segment owned
// by another user, or any failed step.
Segment* Open(const char* name, uint32_t dataLength);

// Unmaps both areas, closes the descriptor and frees the record.
void Close(Segment* segment);

}  // namespace SharedMemory
}  // namespace Valdrex
