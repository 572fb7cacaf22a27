/*
 * Checks that a reader keeps the ServerData record it fetched while GameData takes another. The
 * first test offers an equal and then a changed record; the second swaps records while another
 * thread reads.
 */
#include "agent/payload/game_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Agent {
namespace {

TEST(GameDataTest, SwapsTheServerDataAsAWhole) {
    Scoped<GameData> data(new GameData("g1"));
    EXPECT_EQ(data->DataPolicyKey().text, "game data g1");
    Scoped<ServerData> before = data->GetServerData();
    Scoped<ServerData> same(new ServerData());
    EXPECT_FALSE(data->TakeServerData(same));
    EXPECT_TRUE(before->received);
    Scoped<ServerData> changed(new ServerData());
    changed->playable = true;
    EXPECT_TRUE(data->TakeServerData(changed));
    // The pointers match, so the record passed in is itself handed out, not a copy.
    EXPECT_EQ(data->GetServerData().get(), changed.get());
    EXPECT_FALSE(before->playable);  // the old snapshot stays as it was
    EXPECT_TRUE(data->SetInstalled(true));
    EXPECT_FALSE(data->SetInstalled(true));
}

TEST(GameDataTest, ReadersOnAnotherThreadSeeWholeRecords) {
    Scoped<GameData> data(new GameData("g1"));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            Scoped<ServerData> snapshot = data->GetServerData();
            // The reader may run before the first swap, so the starting record has to pass this
            // check too.
            EXPECT_TRUE(snapshot->currentVersion == "0.0.0.0" || snapshot->currentVersion == "1.0");
        }
    });
    for (int i = 0; i < 2000; ++i) {
        Scoped<ServerData> next(new ServerData());
        next->currentVersion = i % 2 != 0 ? "1.0" : "0.0.0.0";
        data->TakeServerData(next);
    }
    // Set before the join, since the reader's loop ends only on this flag.
    done.store(true);
    reader.join();
}

}  // namespace
}  // namespace Agent
