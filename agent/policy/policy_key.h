// Agent::PolicyKey: a text and its 64-bit FNV-1a hash over the upper-cased
// bytes. Keys are ordered and compared by the hash alone (as a signed
// number), so "G1 Update" and "g1 update" are one key; the text is kept for
// reading only. It keys the policy schedule and the map of game resources.
#pragma once

#include <cstdint>
#include <string>

namespace Agent {

struct PolicyKey {
    PolicyKey() = default;
    explicit PolicyKey(std::string keyText);

    int64_t hash = 0;
    std::string text;

    bool operator<(const PolicyKey& other) const { return hash < other.hash; }
    bool operator==(const PolicyKey& other) const { return hash == other.hash; }
    bool operator!=(const PolicyKey& other) const { return hash != other.hash; }
};

// The key of the games-list policy.
PolicyKey GamesListPolicyKey();
// "game data %s": the key of a game's data message.
PolicyKey GameDataPolicyKey(const std::string& uid);

}  // namespace Agent
