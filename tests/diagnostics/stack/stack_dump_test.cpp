/*
 * Checks the text that the stack, module and register dumps write, column by column where the
 * layout is fixed. The dump functions hand their text in pieces to a callback, and the tests
 * gather the pieces in one string to search it. Some frames and modules are made by hand so that
 * the expected line is known exactly; others come from the running process, where order and
 * presence are checked.
 */
#include "diagnostics/stack/stack_dump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/debug/thread_hold.h"
#include "diagnostics/stack/modules.h"
#include "diagnostics/stack/stack_capture.h"

using namespace Valdrex::Debug;

namespace dumptest {

void Collect(void* context, const char* text) {
    *static_cast<std::string*>(context) += text;
}

// Has to keep a frame of its own, since the tests look for its name in the dump. The last argument
// asks for the module list as well.
__attribute__((noinline)) void DumpOwnThread(std::string* out) {
    DumpThread(CurrentThreadId(), Collect, out, 0, true);
    asm volatile("" ::: "memory");
}

}  // namespace dumptest

using dumptest::Collect;

TEST(StackDump, GapsInTheFrameIndicesAreShownAsSkippedFrames) {
    const uint64_t here = reinterpret_cast<uint64_t>(&dumptest::DumpOwnThread);
    // The addresses lie just inside a real function, so that they resolve to this program. The
    // indices jump from 2 to 40, which leaves out 3 to 39: 40 - 2 - 1 = 37 frames.
    const StackFrame frames[] = {{here + 1, 0, 0, 0}, {here + 2, 0, 0, 1}, {here + 3, 0, 0, 2}, {here + 4, 0, 0, 40}};
    std::string text;
    DumpStack(CurrentThreadId(), frames, 4, Collect, &text, false);
    EXPECT_EQ(text.rfind("Thread 0x", 0), 0u);
    // The thread name is cut to Linux's 15 characters, unlike the full module name
    // "diagnostics_tests" in the tests below.
    EXPECT_NE(text.find(" \"diagnostics_tes\"\n"), std::string::npos) << text;
    const size_t skipped = text.find("...<skipped 37 frames>...\n");
    ASSERT_NE(skipped, std::string::npos) << text;
    // The next frame must follow directly after the gap line, with its index padded to three
    // places.
    EXPECT_EQ(text.find(" 40 0x", skipped), skipped + std::strlen("...<skipped 37 frames>...\n")) << text;
    EXPECT_EQ(text.find("...<skipped"), skipped);  // only the one gap
}

TEST(StackDump, FrameAndModuleLinesHaveTheirColumns) {
    char line[512];
    // An address 5 bytes into the function has to come out as "+ 5".
    FormatFrameLine(StackFrame{reinterpret_cast<uint64_t>(&dumptest::DumpOwnThread) + 5, 0, 0, 7}, line, sizeof line);
    const std::string frame = line;
    EXPECT_EQ(frame.rfind("  7 0x", 0), 0u) << frame;
    // Finds the space before the opening quote. The symbol column starts 39 characters further on:
    // 2 for space and quote, 17 for the name, 1 for the closing quote and 36 - 17 = 19 of padding.
    const size_t module = frame.find(" \"diagnostics_tests\"");
    ASSERT_NE(module, std::string::npos) << frame;
    // The module column is 36 characters wide, then the symbol and offset.
    EXPECT_EQ(frame.find(" dumptest::DumpOwnThread(std::__cxx11::basic_string<char, std::char_traits<char>, "
                         "std::allocator<char> >*) + 5"),
              module + 2 + std::strlen("diagnostics_tests") + 1 + (36 - std::strlen("diagnostics_tests")))
        << frame;

    ModuleInfo info;
    info.headerAddress = 0x400000;
    info.textSize = 0x1000;
    std::strcpy(info.identifier, "libfake.so.1");
    std::strcpy(info.version, "1");
    std::strcpy(info.path, "/opt/libfake.so.1");
    // The end address is the last byte, not the one after it: 0x400000 + 0x1000 - 1 = 0x400FFF.
    // The identifier was not filled in above, so zeros are expected in its place.
    FormatModuleLine(info, line, sizeof line);
    EXPECT_STREQ(line,
                 "0x00400000 - 0x00400FFF \"libfake.so.1\"                         (1)           "
                 "<00000000-0000-0000-0000-000000000000> \"/opt/libfake.so.1\"");
}

TEST(StackDump, ModulesAreListedInAddressOrderWithTheirBuildIds) {
    std::string text;
    DumpModules(Collect, &text);
    size_t count = 0, ownLine = std::string::npos;
    uint64_t previous = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        // Every line has to end in a line break; without this stop, the position could not move on
        // correctly.
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        // Takes the hexadecimal digits between the leading "0x" and the first space, which is the
        // module's start address.
        const uint64_t start = std::stoull(line.substr(2, line.find(' ') - 2), nullptr, 16);
        EXPECT_GE(start, previous) << line;
        previous = start;
        if (line.find("\"diagnostics_tests\"") != std::string::npos) ownLine = count;
        ++count;
        at = end + 1;
    }
    EXPECT_GE(count, 3u);  // the program, the C library, the loader at least
    ASSERT_NE(ownLine, std::string::npos) << text;
    ModuleInfo own;
    ASSERT_TRUE(FindModule(reinterpret_cast<uint64_t>(&dumptest::DumpOwnThread), &own));
    // One byte that is not zero is enough to show that the build id was found, as its value
    // changes with each build.
    bool anyByte = false;
    for (uint8_t b : own.uuid) anyByte = anyByte || b != 0;
    EXPECT_TRUE(anyByte) << "the linker writes a build id";
    EXPECT_STREQ(own.identifier, "diagnostics_tests");

    char version[32];
    // The file name holds a "+" and several dots; the version starts after ".so.", not at the
    // first dot.
    VersionFromFileName("/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", version, sizeof version);
    EXPECT_STREQ(version, "6.0.30");
    VersionFromFileName("/usr/bin/program", version, sizeof version);
    EXPECT_STREQ(version, "0.0.0");
}

TEST(StackDump, OwnThreadWithModulesAndRegisters) {
    // The dump below walks the stack, so the unwinder is loaded first.
    ASSERT_TRUE(LoadUnwinder());
    std::string text;
    dumptest::DumpOwnThread(&text);
    EXPECT_NE(text.find("  0 0x"), std::string::npos);
    EXPECT_NE(text.find("dumptest::DumpOwnThread"), std::string::npos) << text;
    EXPECT_NE(text.find("\nModules\n0x"), std::string::npos) << text;
    EXPECT_EQ(text.find("DumpThread("), std::string::npos) << "the dump's own frame is skipped";

    std::string registers;
    DumpRegisters(CurrentThreadId(), Collect, &registers);
    // Register names are set right in ten columns, hence seven spaces before "rax" and five before
    // "mxcsr" and "xmm15".
    EXPECT_EQ(registers.rfind("       rax : 0x", 0), 0u) << registers;
    EXPECT_NE(registers.find("       rip : 0x"), std::string::npos);
    // An empty line parts the general registers from the floating point group that starts with
    // mxcsr.
    EXPECT_NE(registers.find("\n\n     mxcsr : 0x"), std::string::npos);
    EXPECT_NE(registers.find("     xmm15 : 0x"), std::string::npos);
    std::string none;
    // Thread id 0 gives no text at all, not even a heading or the module list that was asked for.
    DumpRegisters(0, Collect, &none);
    DumpThread(0, Collect, &none, 0, true);
    EXPECT_EQ(none, "");
}
