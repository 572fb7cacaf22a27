/*
 * Keeps a game's server data and local request behind one mutex, which each getter and setter in
 * it takes. Getters hand out a reference to the held record, while setters either swap the whole
 * record or change one flag inside it. The constructor fills both records, so the flag methods
 * dereference without a null check, and callers must not store null server data.
 */
#include "agent/payload/game_data.h"

namespace Agent {

GameData::GameData(const std::string& uid)
    : dataPolicyKey(GameDataPolicyKey(uid)),
      serverData(new ServerData()),
      localRequest(new LocalRequestInfo()) {}

Scoped<ServerData> GameData::GetServerData() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return serverData;
}

void GameData::SetServerData(const Scoped<ServerData>& data) {
    // Declared before the guard because locals are destroyed in reverse order: the mutex is free
    // again before the old record's reference is dropped.
    Scoped<ServerData> old;
    std::lock_guard<std::mutex> hold(m_mutex);
    old = serverData;  // released after the lock, outside the swap
    serverData = data;
}

Scoped<LocalRequestInfo> GameData::GetLocalRequest() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return localRequest;
}

void GameData::SetLocalRequest(const Scoped<LocalRequestInfo>& request) {
    Scoped<LocalRequestInfo> old;
    std::lock_guard<std::mutex> hold(m_mutex);
    old = localRequest;
    localRequest = request;
}

bool GameData::TakeServerData(const Scoped<ServerData>& data) {
    Scoped<ServerData> old;
    std::lock_guard<std::mutex> hold(m_mutex);
    const bool replace = !data->SameAs(*serverData);
    if (replace) {
        old = serverData;
        serverData = data;
    }
    // Comes after the choice, so it marks the caller's record if that was taken in, and the old
    // one if both were the same.
    serverData->received = true;
    return replace;
}

bool GameData::SetInstalled(bool installed) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (serverData->installed == installed) return false;
    serverData->installed = installed;
    return true;
}

bool GameData::SetPlayable(bool playable) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (serverData->playable == playable) return false;
    serverData->playable = playable;
    return true;
}

bool GameData::IsInstalled() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return serverData->installed;
}

bool GameData::IsReceived() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return serverData->received;
}

void GameData::SetReceived(bool received) {
    std::lock_guard<std::mutex> hold(m_mutex);
    serverData->received = received;
}

}  // namespace Agent
