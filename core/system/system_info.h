// Hardware and operating-system facts for reports and diagnostics: CPU
// identification, counts and feature bits, memory size, machine model and
// the system's version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Valdrex {
namespace System {

// CPU feature bits of GetCpuFeatures and CpuInfo::features.
enum : uint32_t {
    kCpuMmx = 0x2,
    kCpuSse = 0x4,
    kCpuSse2 = 0x10,
    kCpuAltiVec = 0x20,
    kCpuSse3 = 0x80,
    kCpuSse4 = 0x100,
};

struct CpuInfo {
    int32_t model = 0;
    int32_t extendedModel = 0;
    int32_t family = 0;
    int32_t extendedFamily = 0;
    int32_t stepping = 0;
    int32_t signature = 0;
    int32_t one = 1;  // always 1
    uint32_t features = 0;
    int32_t physicalCount = 0;
    int32_t logicalCount = 0;
    int32_t packageCount = 0;
};

struct VersionInfo {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t third = 0;
    int32_t reserved[2] = {0, 0};
    char build[32] = {};
    char productName[128] = {};
    bool flag = false;  // nothing reads it
};

int GetLogicalCpuCount();
uint32_t GetCpuFeatures();
// Physical packages; 1 when unknown.
int GetPackageCount();
bool GetCpuInfo(CpuInfo* info);

// Each writes a terminated, zero-padded text into `buffer` (all zeros when
// the fact is unknown) and never more than `capacity` bytes.
void GetCpuVendor(char* buffer, size_t capacity);
void GetCpuBrand(char* buffer, size_t capacity);
void GetModel(char* buffer, size_t capacity);
void GetMachineVendor(char* buffer, size_t capacity);

uint64_t GetCpuFrequency();
uint64_t GetMemorySize();

// Fills the record from the system's version (null: nothing).
void GetVersionInfo(VersionInfo* info);

bool IsSupported();

}  // namespace System
}  // namespace Valdrex
