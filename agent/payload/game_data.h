// Agent::GameData: the client's record of one game: the key of its data
// message, the agent's view of it (server data) and the client's form
// answers (local request). The server data is replaced as a whole when the
// agent's data changes, so a holder of an older reference keeps a
// consistent snapshot; the replacement is guarded by a mutex because the
// bootstrapper's thread reads the reference while the worker swaps it.
// Fields inside a held record change only on the worker.
#pragma once

#include "agent/common/scoped.h"
#include "agent/payload/local_request_info.h"
#include "agent/payload/server_data.h"
#include "agent/policy/policy_key.h"

#include <mutex>
#include <string>

namespace Agent {

class GameData : public Valdrex::Lock::RefCounted {
public:
    explicit GameData(const std::string& uid);

    const PolicyKey& DataPolicyKey() const { return dataPolicyKey; }

    Scoped<ServerData> GetServerData() const;
    void SetServerData(const Scoped<ServerData>& data);
    Scoped<LocalRequestInfo> GetLocalRequest() const;
    void SetLocalRequest(const Scoped<LocalRequestInfo>& request);

    // Replaces the held server data when the new record differs; either way
    // the held record is marked received. True when replaced.
    bool TakeServerData(const Scoped<ServerData>& data);
    // Store the flag in the held record when it differs; true when it did.
    bool SetInstalled(bool installed);
    bool SetPlayable(bool playable);
    // The two flags other threads ask about, and the one written by a
    // completed registration, all under the mutex: the bootstrapper reads
    // them while the worker changes the held record.
    bool IsInstalled() const;
    bool IsReceived() const;
    void SetReceived(bool received);

private:
    // "game data <uid>": the key of the game's data message.
    PolicyKey dataPolicyKey;
    mutable std::mutex m_mutex;
    // Both are swapped under the mutex; read them through the getters.
    Scoped<ServerData> serverData;
    Scoped<LocalRequestInfo> localRequest;
};

}  // namespace Agent
