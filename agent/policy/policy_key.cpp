/*
 * Builds policy keys, hashing each text as it is stored.
 */
#include "agent/policy/policy_key.h"

#include "core/hash/hash_fnv.h"

namespace Agent {

// hash is declared before text, so it is computed before keyText is moved from.
PolicyKey::PolicyKey(std::string keyText)
    : hash(static_cast<int64_t>(Valdrex::Hash::FNV1a64NoCase(keyText.data(), keyText.size()))),
      text(std::move(keyText)) {}

PolicyKey GamesListPolicyKey() { return PolicyKey("games list policy"); }

PolicyKey GameDataPolicyKey(const std::string& uid) { return PolicyKey(("game data " + uid).substr(0, 1023)); }

}  // namespace Agent
