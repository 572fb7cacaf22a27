/*
 * Answers questions about the processor, the machine and the system by asking the platform layer
 * and reshaping its replies into plain records and fixed-size text buffers. The CPU details, the
 * feature bits and the logical and package counts are fetched on first use and kept in
 * function-local statics, whose initialization C++ runs once even with several threads. The
 * signature, memory size, machine model and system version are asked for on each call.
 */
#include "core/system/system_info.h"

#include <cstring>
#include <string>

#include "core/thread/thread.h"
#include "platform/cpu.h"
#include "platform/cpu_details.h"
#include "platform/system_info.h"

namespace Valdrex {
namespace System {

namespace {

// Bounded, terminated and zero-padded copy; all zeros for an empty text.
void CopyPadded(const std::string& text, char* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) return;
    // Clearing first supplies both the padding and the terminator, since the copy stops one byte
    // short of capacity: "abcdef" into 4 bytes gives "abc" and a zero.
    std::memset(buffer, 0, capacity);
    std::memcpy(buffer, text.data(), std::min(text.size(), capacity - 1));
}

const Platform::CpuDetails& Details() {
    static const Platform::CpuDetails details = Platform::GetCpuDetails();
    return details;
}

uint32_t ComputeFeatures() {
    struct Flag {
        const char* name;
        uint32_t bit;
    };
    static const Flag kFlags[] = {
        {"mmx", kCpuMmx}, {"sse", kCpuSse}, {"sse2", kCpuSse2}, {"pni", kCpuSse3}, {"sse4_1", kCpuSse4},
    };
    uint32_t bits = 0;
    // Flags outside the table, such as kCpuAltiVec, are never reported. A CPU with only sse and
    // sse2 gives 0x4 | 0x10 = 0x14.
    for (const Flag& f : kFlags) {
        if (Platform::HasCpuFlag(Details(), f.name)) bits |= f.bit;
    }
    return bits;
}

}  // namespace

int GetLogicalCpuCount() {
    static const int count = Platform::LogicalCpuCount();
    return count;
}

uint32_t GetCpuFeatures() {
    static const uint32_t features = ComputeFeatures();
    return features;
}

int GetPackageCount() {
    static const int count = Platform::CpuPackageCount();
    return count > 0 ? count : 1;
}

bool GetCpuInfo(CpuInfo* info) {
    if (info == nullptr) return false;
    *info = CpuInfo{};
    // The fields are stored raw, without adding the extended parts to the base ones: 0x906EA gives
    // stepping 10, model 14, family 6, extended model 9 and extended family 0.
    const uint32_t sig = Platform::CpuSignature();
    info->signature = static_cast<int32_t>(sig);
    info->stepping = static_cast<int32_t>(sig & 0xF);
    info->model = static_cast<int32_t>((sig >> 4) & 0xF);
    info->family = static_cast<int32_t>((sig >> 8) & 0xF);
    info->extendedModel = static_cast<int32_t>((sig >> 16) & 0xF);
    info->extendedFamily = static_cast<int32_t>((sig >> 20) & 0xFF);
    info->features = GetCpuFeatures();
    info->physicalCount = Thread::GetCpuCount();
    info->logicalCount = GetLogicalCpuCount();
    info->packageCount = GetPackageCount();
    return true;
}

void GetCpuVendor(char* buffer, size_t capacity) { CopyPadded(Details().vendor, buffer, capacity); }
void GetCpuBrand(char* buffer, size_t capacity) { CopyPadded(Details().brand, buffer, capacity); }
void GetModel(char* buffer, size_t capacity) { CopyPadded(Platform::MachineModel(), buffer, capacity); }
void GetMachineVendor(char* buffer, size_t capacity) { CopyPadded("Apple Computer, Inc.", buffer, capacity); }

uint64_t GetCpuFrequency() { return Details().frequencyHz; }
uint64_t GetMemorySize() { return Platform::MemorySize(); }

void GetVersionInfo(VersionInfo* info) {
    if (info == nullptr) return;
    *info = VersionInfo{};
    const Platform::SystemVersion v = Platform::GetSystemVersion();
    info->major = v.major;
    info->minor = v.minor;
    info->third = v.patch;
    CopyPadded(v.build, info->build, sizeof(info->build));
    CopyPadded(v.productName, info->productName, sizeof(info->productName));
}

bool IsSupported() { return true; }

}  // namespace System
}  // namespace Valdrex
