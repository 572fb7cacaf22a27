/*
 * Checks the stack helpers against frames and symbols known in advance: a captured stack resolved
 * back to its function, an offset within a loaded image, hashes that depend on the call site,
 * symbol lookup by image path and a thread named after a function. The functions in helpertest
 * supply the known frames, so their names are part of the expected results.
 */
#include "diagnostics/stack/stack_helpers.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "diagnostics/stack/modules.h"
#include "diagnostics/stack/symbols.h"
#include "platform/thread_name.h"

using namespace Valdrex::Debug;

namespace helpertest {

__attribute__((noinline)) int CaptureHere(uint64_t* addresses, int capacity) {
    const int n = CaptureOwnStack(addresses, capacity);
    // Work after the call keeps it from becoming a tail jump, which would drop this frame from the
    // captured stack.
    asm volatile("" ::: "memory");
    return n;
}

__attribute__((noinline)) void HashTwiceFromHere(uint8_t a[16], uint8_t b[16]) {
    HashStack(CurrentThreadId(), a);
    HashStack(CurrentThreadId(), b);
    asm volatile("" ::: "memory");
}

}  // namespace helpertest

TEST(StackHelpers, OwnStackOffsetsAndHashes) {
    uint64_t addresses[16];
    const int n = helpertest::CaptureHere(addresses, 16);
    ASSERT_GE(n, 2);
    SymbolInfo symbol;
    ASSERT_TRUE(LookupReturnAddress(addresses[0], &symbol));
    EXPECT_NE(std::string(symbol.name).find("helpertest::CaptureHere"), std::string::npos) << symbol.name;

    ModuleInfo own;
    ASSERT_TRUE(FindModule(addresses[0], &own));
    EXPECT_EQ(GetImageOffset(addresses[0]), addresses[0] - own.headerAddress);
    EXPECT_EQ(GetImageOffset(8), 0u);

    uint8_t a[16], b[16], none[16];
    helpertest::HashTwiceFromHere(a, b);
    EXPECT_NE(std::memcmp(a, b, 16), 0) << "the two calls return to different places";
    // The non-zero fill proves that HashStack itself writes the zeros for thread id 0.
    std::memset(none, 0xAB, 16);
    HashStack(0, none);
    for (uint8_t byte : none) EXPECT_EQ(byte, 0);
}

TEST(StackHelpers, SymbolsInOneImageAndThreadNames) {
    Dl_info info;
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
    EXPECT_EQ(FindSymbolInImage(info.dli_fname, "getpid"), reinterpret_cast<uint64_t>(::dlsym(RTLD_DEFAULT, "getpid")));
    EXPECT_EQ(FindSymbolInImage(info.dli_fname, "no_such_symbol_anywhere"), 0u);
    EXPECT_EQ(FindSymbolInImage("/no/such/library.so", "getpid"), 0u);

    std::string name;
    std::thread t([&] {
        NameThreadAfterSymbol(reinterpret_cast<uint64_t>(&helpertest::CaptureHere) + 1);
        name = Platform::GetCurrentThreadName();
    });
    t.join();
    // "helpertest::" takes 12 bytes, which leaves room for "Cap".
    EXPECT_EQ(name, "helpertest::Cap");  // the kernel keeps 15 bytes
}
