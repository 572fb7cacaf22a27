/*
 * Checks the queries about processor, machine, system version and memory. The results differ from
 * one computer to another, so the tests mostly compare fields with each other or with lower
 * bounds. The text functions are also called with short, null and zero-sized buffers.
 */
#include "core/system/system_info.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace Valdrex::System;

TEST(SystemInfo, CpuInfoIsConsistent) {
    CpuInfo info;
    ASSERT_TRUE(GetCpuInfo(&info));
    EXPECT_GE(info.physicalCount, 1);
    EXPECT_GE(info.logicalCount, info.physicalCount);
    EXPECT_GE(info.packageCount, 1);
    EXPECT_EQ(info.features, GetCpuFeatures());
    // Stepping is the lowest four bits of the signature and family is bits 8 to 11, with no
    // extended family added.
    EXPECT_EQ(info.stepping, info.signature & 0xF);
    EXPECT_EQ(info.family, (info.signature >> 8) & 0xF);
#if defined(__x86_64__)
    // Every x86-64 processor has SSE2.
    EXPECT_TRUE(GetCpuFeatures() & kCpuSse2);
    EXPECT_NE(info.signature, 0);
#endif
}

TEST(SystemInfo, TextsAreBoundedTerminatedAndPadded) {
    char small[8];
    std::memset(small, 'x', sizeof(small));
    GetMachineVendor(small, sizeof(small));
    // Eight bytes hold seven characters and the terminator.
    EXPECT_STREQ(small, "Apple C");

    char wide[64];
    std::memset(wide, 'x', sizeof(wide));
    GetMachineVendor(wide, sizeof(wide));
    EXPECT_STREQ(wide, "Apple Computer, Inc.");
    // Everything behind the text must be zero, so no marker byte from the memset may remain.
    for (size_t i = std::strlen(wide); i < sizeof(wide); ++i) ASSERT_EQ(wide[i], '\0') << i;

    char brand[4] = {'x', 'x', 'x', 'x'};
    GetCpuBrand(brand, sizeof(brand));
    EXPECT_EQ(brand[3], '\0');
    GetCpuVendor(nullptr, 16);  // must not crash
    GetModel(brand, 0);
}

TEST(SystemInfo, VersionAndMemory) {
    GetVersionInfo(nullptr);
    VersionInfo v;
    GetVersionInfo(&v);
    EXPECT_NE(v.productName[0], '\0');
    EXPECT_EQ(v.productName[sizeof(v.productName) - 1], '\0');
    EXPECT_EQ(v.build[sizeof(v.build) - 1], '\0');
    EXPECT_GT(GetMemorySize(), 0u);
}

}  // namespace
