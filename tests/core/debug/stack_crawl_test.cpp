/*
 * Checks stack dumps, line input and output, and the ELF symbol reader against the running test
 * program itself. One function with a known name serves as the landmark: its address is
 * symbolised, its frame is looked for in a dump taken from inside it, and its symbol is searched
 * in the image file. Pipes and a pseudo-terminal carry the line tests, and cut or altered copies
 * of the image test the reader's bounds.
 */
#include "core/debug/stack_crawl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/debug/elf_symbols.h"

namespace crawltest {

// Must not be inlined: the dump is searched for this function's name, which needs a stack frame of
// its own. The dump is released with free(), so it is copied first, and a null result becomes an
// empty string that the checks then reject.
__attribute__((noinline)) std::string DumpFromHere() {
    char* text = System_StackCrawl::DumpThreads(0, 0, 0);
    std::string copy = text != nullptr ? text : "";
    std::free(text);
    asm volatile("" ::: "memory");
    return copy;
}

}  // namespace crawltest

TEST(StackCrawl, SymbolisesAndDemanglesFromTheImageFile) {
    char name[512];
    // The outputs start with values that differ from the expected ones, so a call that leaves them
    // untouched fails.
    uint32_t offset = 99;
    char module[8] = "x";
    int line = 5;
    // Three bytes past the function's start, so the lookup has to find the enclosing function and
    // report offset 3.
    const uint64_t address = reinterpret_cast<uint64_t>(&crawltest::DumpFromHere) + 3;
    System_StackCrawl::SymbolizeAddress(address, name, sizeof name, &offset, module, 0, &line);
    EXPECT_STREQ(name, "crawltest::DumpFromHere[abi:cxx11]()");
    EXPECT_EQ(offset, 3u);
    EXPECT_STREQ(module, "");
    EXPECT_EQ(line, 0);
    // Address 8 belongs to no function: name and offset are cleared, and the null module and line
    // outputs are accepted.
    System_StackCrawl::SymbolizeAddress(8, name, sizeof name, &offset, nullptr, 0, nullptr);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(offset, 0u);

    const std::string dump = crawltest::DumpFromHere();
    EXPECT_EQ(dump.rfind("Thread 1 0x", 0), 0u) << dump;
    EXPECT_NE(dump.find(" (Current)\n"), std::string::npos);
    EXPECT_NE(dump.find("  0 0x"), std::string::npos);
    EXPECT_NE(dump.find("crawltest::DumpFromHere"), std::string::npos) << dump;
    EXPECT_EQ(dump.substr(dump.size() - 3), "\n\n\n");
    System_StackCrawl::ReleaseSymbols();
    System_StackCrawl::SymbolizeAddress(address, name, sizeof name, &offset, nullptr, 0, nullptr);
    EXPECT_STREQ(name, "crawltest::DumpFromHere[abi:cxx11]()");  // loaded again
}

TEST(StackCrawl, LinesThroughDescriptorsAndTerminals) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(System_StackCrawl::WriteLine(fds[1], "first\nsecond-is-long\n"));
    // Eight bytes hold six characters, a newline and the terminator, so "second-is-long" comes
    // back as "second\n".
    char buffer[8];
    EXPECT_TRUE(System_StackCrawl::ReadLine(fds[0], buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "first\n");
    EXPECT_TRUE(System_StackCrawl::ReadLine(fds[0], buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "second\n");  // cut at size - 2 characters
    ::close(fds[1]);
    char rest[64];
    // The tail of the cut line is still in the pipe, so one read succeeds. The next meets end of
    // file, which needs the write end closed beforehand; otherwise it would block.
    EXPECT_TRUE(System_StackCrawl::ReadLine(fds[0], rest, sizeof rest));
    EXPECT_FALSE(System_StackCrawl::ReadLine(fds[0], rest, sizeof rest));
    ::close(fds[0]);

    EXPECT_EQ(System_StackCrawl::CreatePseudoTTY("/no/such/program"), -1);
    const int tty = System_StackCrawl::CreatePseudoTTY("/bin/cat");
    ASSERT_GE(tty, 0);
    EXPECT_TRUE(System_StackCrawl::WriteLine(tty, "echoed once\n"));
    char back[64];
    EXPECT_TRUE(System_StackCrawl::ReadLine(tty, back, sizeof back));
    EXPECT_STREQ(back, "echoed once\n");  // no terminal echo, no "\r"
    ::close(tty);
}

TEST(ElfSymbols, ReadsTheProgramAndRefusesDamagedImages) {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string image = bytes.str();
    const auto* data = reinterpret_cast<const uint8_t*>(image.data());
    int found = 0;
    // Searching for a part of the name works for mangled symbols too, since mangling keeps the
    // identifier whole.
    EXPECT_TRUE(Valdrex::Debug::ReadElfFunctionSymbols(data, image.size(), [&](uint64_t, const char* name) {
        found += std::strstr(name, "DumpFromHere") != nullptr ? 1 : 0;
    }));
    EXPECT_GE(found, 1);

    // Cut or damaged copies answer false or fewer symbols, never a fault.
    for (size_t cut : {size_t{0}, size_t{16}, size_t{64}, image.size() / 2, image.size() - 1}) {
        // The copy holds exactly the cut length, so a memory checker can notice a read past its
        // end.
        std::vector<uint8_t> part(data, data + cut);
        Valdrex::Debug::ReadElfFunctionSymbols(part.data(), part.size(), [](uint64_t, const char*) {});
    }
    std::vector<uint8_t> damaged(data, data + image.size());
    damaged[0x3C] = 0xFF;  // section count far past the end
    damaged[0x3D] = 0xFF;
    EXPECT_FALSE(Valdrex::Debug::ReadElfFunctionSymbols(damaged.data(), damaged.size(), [](uint64_t, const char*) {}));
    // Starts again from the intact image, so that the class byte alone causes the refusal.
    damaged.assign(data, data + image.size());
    damaged[4] = 1;  // 32-bit
    EXPECT_FALSE(Valdrex::Debug::ReadElfFunctionSymbols(damaged.data(), damaged.size(), [](uint64_t, const char*) {}));
}
