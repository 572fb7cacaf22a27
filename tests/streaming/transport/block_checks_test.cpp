#include "streaming/transport/block_checks.h"

#include "core/hash/hash_hex.h"
#include "core/hash/md5.h"
#include "core/hash/md5_lanes.h"
#include "streaming/transport/fetch_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace T = Valdrex::Streaming::Transport;

std::string Digest(const char* data, size_t length) {
    const auto digest = Valdrex::Hash::MD5Digest(data, length);
    char text[33];
    Valdrex::Hex::FromDigest(digest.data(), text, sizeof text);
    return text;
}

std::string Pattern(size_t length, uint32_t seed) {
    std::string text(length, '\0');
    for (char& c : text) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return text;
}

// Blocks of one transfer, each added as the receiving thread would.
struct Transfer {
    std::string data;
    size_t block;
    std::vector<std::string> digests;

    Transfer(size_t blocks, size_t blockSize) : data(Pattern(blocks * blockSize, 7)), block(blockSize) {
        for (size_t k = 0; k < blocks; ++k) digests.push_back(Digest(data.data() + k * block, block));
    }
    void AddAll(T::BlockChecks* checks) const {
        for (size_t k = 0; k < digests.size(); ++k) checks->Add(data.data() + k * block, block, digests[k].c_str());
    }
};

TEST(BlockChecks, EveryBlockMustBeThereAndMatch) {
    struct Case {
        const char* name;
        void (*spoil)(Transfer*, T::BlockChecks*);  // before the blocks are added
        size_t capacity;                             // 0: the transfer's blocks
        size_t expected;                             // 0: the transfer's blocks
        bool matches;
    } cases[] = {
        {"every block as sent", nullptr, 0, 0, true},
        {"one byte changed in the middle block", [](Transfer* t, T::BlockChecks*) { t->data[5 * t->block + 3] ^= 1; },
         0, 0, false},
        {"a digest that is not hexadecimal", [](Transfer* t, T::BlockChecks*) { t->digests[2][7] = 'g'; }, 0, 0, false},
        {"fewer blocks than the range holds", nullptr, 0, 11, false},
        {"more blocks than there is room for", nullptr, 9, 0, false},
        {"something that is not a block came", [](Transfer*, T::BlockChecks* c) { c->Fail(); }, 0, 0, false},
    };
    for (const Case& c : cases) {
        Transfer transfer(10, 4096);
        auto checks = T::BlockChecks::Make(c.capacity ? c.capacity : 10);
        if (c.spoil) c.spoil(&transfer, checks.get());
        transfer.AddAll(checks.get());
        EXPECT_EQ(checks->Await(c.expected ? c.expected : 10), c.matches) << c.name;
    }
}

// A transfer of many blocks is checked whole whichever thread takes each
// block: the workers, or the awaiting thread for those still queued.
TEST(BlockChecks, ManyBlocksAreCheckedWholeAcrossTheWorkers) {
    for (const bool spoiled : {false, true}) {
        Transfer transfer(64, 64 << 10);
        if (spoiled) transfer.data[63 * transfer.block] ^= 0x40;
        auto checks = T::BlockChecks::Make(64);
        transfer.AddAll(checks.get());
        EXPECT_EQ(checks->Await(64), !spoiled) << (spoiled ? "the last block spoiled" : "as sent");
    }
}

// Blocks of transfers under way at once share the workers' queue and are
// hashed side by side: each transfer still gets its own answer, whatever
// its blocks' size and whichever blocks they shared the lanes with.
TEST(BlockChecks, TransfersAtOnceEachGetTheirOwnAnswer) {
    constexpr size_t kTransfers = 6;
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<Transfer>> transfers;
        std::vector<std::shared_ptr<T::BlockChecks>> checks;
        for (size_t i = 0; i < kTransfers; ++i) {
            transfers.push_back(std::make_unique<Transfer>(24, (16u << 10) + 64 * i + (i % 2) * 7));
            checks.push_back(T::BlockChecks::Make(24));
        }
        // One byte of one block of the second and of the fifth transfer.
        transfers[1]->data[(round + 3) * transfers[1]->block + 9] ^= 1;
        transfers[4]->data[(23 - round) * transfers[4]->block] ^= 0x80;
        std::vector<std::thread> receivers;
        for (size_t i = 0; i < kTransfers; ++i)
            receivers.emplace_back([&, i] { transfers[i]->AddAll(checks[i].get()); });
        for (std::thread& receiver : receivers) receiver.join();
        for (size_t i = 0; i < kTransfers; ++i)
            EXPECT_EQ(checks[i]->Await(24), i != 1 && i != 4) << "transfer " << i << ", round " << round;
    }
}

// A group of blocks costs the lanes' time however few fill it, so blocks
// are hashed in whole groups: the workers wait until a group's worth is
// queued, and a transfer's awaiter fills the lanes its own blocks leave
// with the blocks queued by others. Blocks of transfers that together
// fall one short of a group are all hashed in the first awaiter's group;
// twice a group's worth, by the workers in two whole groups, before
// anybody awaits them.
TEST(BlockChecks, BlocksAreHashedInWholeGroupsOfTheLanes) {
    const size_t width = Valdrex::Hash::MD5LaneWidth();
    if (width < 2 || T::FetchWorkers::Instance().Count() == 0) GTEST_SKIP() << "no vector lanes or no worker";
    struct Case {
        const char* name;
        size_t blocks;  // in all, over three transfers
        uint64_t groups;
        bool byWorkers;
    } cases[] = {
        {"one short of a group", width - 1, 1, false},
        {"two groups' worth", 2 * width, 2, true},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<Transfer>> transfers;
        std::vector<std::shared_ptr<T::BlockChecks>> checks;
        for (size_t i = 0, left = c.blocks; i < 3; ++i) {
            const size_t blocks = i == 2 ? left : c.blocks / 3;
            left -= blocks;
            transfers.push_back(std::make_unique<Transfer>(blocks, (8u << 10) + 64 * i));
            checks.push_back(T::BlockChecks::Make(blocks));
        }
        const uint64_t groups = T::BlockChecks::GroupsHashed();
        const uint64_t blocks = T::BlockChecks::BlocksHashed();
        for (size_t i = 0; i < 3; ++i) transfers[i]->AddAll(checks[i].get());
        while (c.byWorkers && T::BlockChecks::BlocksHashed() - blocks < c.blocks)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(checks[i]->Await(transfers[i]->digests.size())) << c.name;
        EXPECT_EQ(T::BlockChecks::GroupsHashed() - groups, c.groups) << c.name;
        EXPECT_EQ(T::BlockChecks::BlocksHashed() - blocks, c.blocks) << c.name;
    }
}

// After Cancel no worker reads the data: the buffer goes at once, and ASan
// reports any read of it after.
TEST(BlockChecks, NothingReadsTheDataAfterCancel) {
    if (T::FetchWorkers::Instance().Count() == 0) GTEST_SKIP() << "no fetch worker on a machine of one core";
    for (int round = 0; round < 20; ++round) {
        auto transfer = std::make_unique<Transfer>(32, 256 << 10);
        auto checks = T::BlockChecks::Make(32);
        transfer->AddAll(checks.get());
        checks->Cancel();
        transfer.reset();
        // Awaiting reads none of it either: blocks hashed before the cancel
        // keep their answer, a dropped one never matches.
        checks->Await(32);
    }
}

}  // namespace
