/*
 * These tests build stacks of I/O layers, send requests into them and check both the true or false
 * answer and what the handlers wrote back into the request. Stacks come either from GetIOStack,
 * which caches them by flag word, or from PushIOLayer calls made by hand. A request enters at the
 * top layer through InvokeIO or CallLayer and travels down until a layer answers it. Handles made
 * on an ArchiveFile share it, and releasing the last one sends the close request down its stack.
 * Stacks pushed by hand are deleted by the test that made them, while cached ones are left alone.
 */
#include "archive/io/archive_file.h"
#include "archive/io/io_stack.h"
#include "archive/io/simple_layers.h"
#include "archive/read/archive_file_layer.h"
#include "core/file/file_types.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace Valdrex::Vellio;

// Handlers answer through the request itself: IO_GET_SIZE leaves the size in offset, IO_READ the
// bytes read in length. The copy goes to `out` even when the request fails.
bool Send(ArchiveFile* f, uint32_t code, int64_t offset = 0, uint32_t length = 0, void* buffer = nullptr,
          IORequest* out = nullptr) {
    IORequest r;
    r.code = code;
    r.offset = offset;
    r.length = length;
    r.buffer = buffer;
    const bool ok = InvokeIO(f, &r);
    if (out != nullptr) {
        *out = r;
    }
    return ok;
}

int Depth(const IOLayer* top) {
    int n = 0;
    for (; top != nullptr; top = top->next) {
        ++n;
    }
    return n;
}

TEST(IOStack, CachedPerFlagWord) {
    IOLayer* a = GetIOStack(IO_STACK_MEMORY);
    EXPECT_EQ(GetIOStack(IO_STACK_MEMORY), a);
    // The cache key is the whole word, so two words that build equal layers still get separate
    // stacks.
    EXPECT_NE(GetIOStack(IO_STACK_MEMORY | IO_STACK_EMPTY), a);
    // The empty layer adds neither a flag nor behaviour.
    EXPECT_EQ(GetIOStack(IO_STACK_MEMORY | IO_STACK_EMPTY)->flags, a->flags);
    EXPECT_EQ(GetIOStack(IO_STACK_MEMORY | IO_STACK_EMPTY)->ops, a->ops);

    // Sized beforehand so that each thread stores into its own element without a lock. Nothing
    // earlier in this test asks for their word, so the threads can race to build it.
    std::vector<IOLayer*> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&seen, t] { seen[t] = GetIOStack(0x10000u | IO_STACK_SERIALIZE | IO_STACK_PLAIN); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (IOLayer* s : seen) {
        EXPECT_EQ(s, seen[0]);
    }
}

TEST(IOStack, WhatAFlagWordBuilds) {
    struct Case {
        uint32_t word;
        uint32_t flags;  // record flags of the top
        // Counts the default layer too, so the smallest stack has depth 1.
        int depth;
    };
    const Case cases[] = {
        {IO_STACK_ARCHIVE | IO_STACK_PLAIN, 0x2 | 0x8000, 3},  // default, archive, base offset
        {IO_STACK_MEMORY | IO_STACK_PLAIN, 0x4 | 0x8000, 3},
        {IO_STACK_PLAIN | IO_STACK_NO_BASE_OFFSET, 0x1, 2},
        {0, 0x8000, 2},  // no base layer, still a base offset layer
        {IO_STACK_NO_BASE_OFFSET, 0, 1},
        {IO_STACK_PLAIN | IO_STACK_SERIALIZE, 0x1 | 0x8000 | 0x10, 4},
        {IO_STACK_ALIGN, 0x8000, 2},  // 0x80 alone pushes nothing
    };
    for (const Case& c : cases) {
        const IOLayer* top = GetIOStack(c.word);
        EXPECT_EQ(top->flags, c.flags) << std::hex << c.word;
        EXPECT_EQ(Depth(top), c.depth) << std::hex << c.word;
    }
}

TEST(IOStack, UnhandledOperationsFallToTheDefault) {
    ArchiveFile* f = CreateArchiveFile(nullptr, nullptr, nullptr, 0);
    f->stack = GetIOStack(0);
    char buffer[4];
    EXPECT_FALSE(Send(f, IO_OPEN));
    EXPECT_FALSE(Send(f, IO_READ, 0, 4, buffer));
    EXPECT_FALSE(Send(f, IO_REOPEN));
    IORequest r;
    // Even without a base layer this request succeeds, and the span comes back as it was given.
    ASSERT_TRUE(Send(f, IO_GET_PHYSICAL_SPAN, 77, 5, nullptr, &r));
    EXPECT_EQ(r.offset, 77);
    EXPECT_EQ(r.length, 5u);
    EXPECT_FALSE(Send(f, 52));  // not an operation
    // With no stack at all, even the request that succeeded above is refused.
    f->stack = nullptr;
    EXPECT_FALSE(Send(f, IO_GET_PHYSICAL_SPAN));
    DestroyUnopenedArchiveFile(f);
}

TEST(IOStack, PushKeepsEverySlotPacked) {
    // A layer that handles only Read above one that handles Read and Write:
    // Write from the top reaches the lower layer's handler directly.
    static int s_upperReads, s_lowerReads, s_lowerWrites;
    // The handlers are lambdas without captures, so their counters must be static, and are reset
    // here in case the test runs again in the same process.
    s_upperReads = s_lowerReads = s_lowerWrites = 0;
    IOLayerTable lower{0x100000, {}};
    lower.ops[SlotOf(IO_READ)] = [](IOLayer*, IORequest*) { return ++s_lowerReads > 0; };
    lower.ops[SlotOf(IO_WRITE)] = [](IOLayer*, IORequest*) { return ++s_lowerWrites > 0; };
    IOLayerTable upper{0x200000, {}};
    upper.ops[SlotOf(IO_READ)] = [](IOLayer* self, IORequest* r) {
        ++s_upperReads;
        return PassDown(self, r);
    };
    // Each push becomes the new top, so the default layer has to go in first to end up at the
    // bottom.
    IOLayer* top = nullptr;
    PushIOLayer(&top, DefaultLayerTable());
    PushIOLayer(&top, lower);
    PushIOLayer(&top, upper);
    // The top carries the flags of the layers under it as well: 0x100000 | 0x200000.
    EXPECT_EQ(top->flags, 0x300000u);
    IORequest r;
    r.code = IO_READ;
    EXPECT_TRUE(CallLayer(top, &r));
    r.code = IO_WRITE;
    EXPECT_TRUE(CallLayer(top, &r));
    r.code = IO_FLUSH;
    EXPECT_FALSE(CallLayer(top, &r));  // the default layer
    EXPECT_EQ(s_upperReads, 1);
    EXPECT_EQ(s_lowerReads, 1);
    EXPECT_EQ(s_lowerWrites, 1);
    // `next` is read before the delete, as the layer holding it is gone afterwards.
    for (IOLayer* l = top; l != nullptr;) {
        IOLayer* next = l->next;
        delete l;
        l = next;
    }
}

TEST(MemoryFile, GrowsExactlyAndZeroFillsTheGap) {
    MemoryBuffer buffer;
    buffer.size = 8;
    buffer.data = static_cast<uint8_t*>(std::malloc(8));
    std::memset(buffer.data, 'a', 8);
    HVFILE h = OpenMemoryFile(&buffer);
    ASSERT_NE(h, nullptr);
    uint8_t bytes[10];
    std::memset(bytes, 'z', sizeof bytes);
    // The write ends at 100 + 10 = 110, which becomes the size. Bytes 8 to 99 were never written
    // and must read as zero.
    ASSERT_TRUE(Send(h->file, IO_WRITE, 100, 10, bytes));
    EXPECT_EQ(buffer.size, 110u);
    for (uint32_t i = 8; i < 100; ++i) {
        ASSERT_EQ(buffer.data[i], 0) << i;
    }
    IORequest r;
    ASSERT_TRUE(Send(h->file, IO_GET_SIZE, 0, 0, nullptr, &r));
    EXPECT_EQ(r.offset, 110);
    uint8_t out[20];
    // Only 110 - 105 = 5 bytes remain, so the read succeeds short. Starting exactly at the end
    // succeeds with 0 bytes; starting one past it fails.
    ASSERT_TRUE(Send(h->file, IO_READ, 105, 20, out, &r));
    EXPECT_EQ(r.length, 5u);
    EXPECT_TRUE(Send(h->file, IO_READ, 110, 4, out, &r));
    EXPECT_EQ(r.length, 0u);
    EXPECT_FALSE(Send(h->file, IO_READ, 111, 1, out));
    // This would end at 0x100000001, and the resize below asks for 0x100000000: both exceed what
    // 32 bits can hold.
    EXPECT_FALSE(Send(h->file, IO_WRITE, 0xFFFFFFFFll, 2, bytes));
    EXPECT_FALSE(Send(h->file, IO_SET_SIZE, 0x100000000ll));
    ASSERT_TRUE(Send(h->file, IO_SET_SIZE, 4));
    EXPECT_EQ(buffer.size, 4u);
    // A buffer passed in by the caller outlives the handle, so its data is freed separately.
    FreeFileHandle(h);
    std::free(buffer.data);

    HVFILE owned = OpenMemoryFile(nullptr);
    ASSERT_TRUE(Send(owned->file, IO_GET_SIZE, 0, 0, nullptr, &r));
    EXPECT_EQ(r.offset, kMemoryFileDefaultBytes);
    EXPECT_TRUE(VFileCloseFileDiscarding(owned));  // the memory layer has no DiscardBuffers
    EXPECT_TRUE(VFileCloseFile(nullptr));
    HVFILE another = OpenMemoryFile(nullptr);
    EXPECT_TRUE(VFileCloseFileAndClear(&another));
    EXPECT_EQ(another, nullptr);
}

TEST(PlainFile, ReadsWritesAndShiftsByTheBaseOffset) {
    Testing::TempDir dir;
    const std::string path = dir.Write("plain.bin", "0123456789");
    ArchiveFile* f = CreateArchiveFile(nullptr, nullptr, nullptr, 0);
    f->stack = GetIOStack(IO_STACK_PLAIN | IO_STACK_SERIALIZE);
    IORequest open;
    open.code = IO_OPEN;
    open.name = path.c_str();
    open.openFlags = Valdrex::File::OPEN_READ | Valdrex::File::OPEN_WRITE | Valdrex::File::OPEN_EXISTING;
    // Sent directly because Send has no parameters for the name and open flags.
    ASSERT_TRUE(InvokeIO(f, &open));
    HVFILE h = MakeFileHandle(f);
    EXPECT_EQ(f->entry.fileSize, 10u);
    EXPECT_NE(f->serialMutex, nullptr);
    // From here on, request offsets count from byte 3 of the file: reading at 2 starts at byte 5,
    // and the size becomes 10 - 3 = 7.
    f->baseOffset = 3;
    char out[8] = {};
    IORequest r;
    ASSERT_TRUE(Send(f, IO_READ, 2, 4, out, &r));
    EXPECT_EQ(std::string(out, r.length), "5678");
    ASSERT_TRUE(Send(f, IO_GET_SIZE, 0, 0, nullptr, &r));
    EXPECT_EQ(r.offset, 7);
    ASSERT_TRUE(ReadRegionExact(nullptr, h, out, 0, 7));
    // Bytes 1 to 7 are wanted but the last one is 6, and an exact read does not accept fewer.
    EXPECT_FALSE(ReadRegionExact(nullptr, h, out, 1, 7));  // short
    char data[] = "AB";
    // Offset 0 is byte 3 on disk, so "AB" replaces "34" and the first three bytes stay.
    ASSERT_TRUE(Send(f, IO_WRITE, 0, 2, data));
    ASSERT_TRUE(Send(f, IO_FLUSH));
    ASSERT_TRUE(Send(f, IO_REOPEN));
    FreeFileHandle(h);
    EXPECT_EQ(Testing::TempDir::Read(path), "012AB56789");
}

TEST(ArchiveFile, LastReleaseClosesOnceAcrossThreads) {
    static std::atomic<int> s_closes;
    s_closes = 0;
    static const IOLayerTable counting = [] {
        IOLayerTable t{0x1000000, {}};
        t.ops[SlotOf(IO_CLOSE)] = [](IOLayer*, IORequest*) { return ++s_closes > 0; };
        return t;
    }();
    // Repeated because a race between the releasing threads may show up only in some rounds.
    for (int round = 0; round < 50; ++round) {
        IOLayer* top = nullptr;
        PushIOLayer(&top, DefaultLayerTable());
        PushIOLayer(&top, counting);
        ArchiveFile* f = CreateArchiveFile("x", nullptr, nullptr, 0);
        f->stack = top;
        std::vector<HVFILE> handles;
        for (int i = 0; i < 8; ++i) {
            handles.push_back(MakeFileHandle(f));
        }
        std::vector<std::thread> threads;
        for (HVFILE h : handles) {
            threads.emplace_back([h] { FreeFileHandle(h); });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        // Exactly one close per round: two threads both taking themselves for the last would push
        // the count ahead, none doing so would leave it behind.
        EXPECT_EQ(s_closes.load(), round + 1);
        // The file does not free its stack. The lower layer goes first, while `top` can still be
        // read.
        delete top->next;
        delete top;
    }
}

}  // namespace
