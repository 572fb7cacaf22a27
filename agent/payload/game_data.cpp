#include "agent/payload/game_data.h"

namespace Agent {

GameData::GameData(const std::string& uid)
    : m_dataPolicyKey(GameDataPolicyKey(uid)),
      m_serverData(new ServerData()),
      m_localRequest(new LocalRequestInfo()) {}

Scoped<ServerData> GameData::GetServerData() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_serverData;
}

void GameData::SetServerData(const Scoped<ServerData>& data) {
    Scoped<ServerData> old;
    std::lock_guard<std::mutex> hold(m_mutex);
    old = m_serverData;  // released after the lock, outside the swap
    m_serverData = data;
}

Scoped<LocalRequestInfo> GameData::GetLocalRequest() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_localRequest;
}

void GameData::SetLocalRequest(const Scoped<LocalRequestInfo>& request) {
    Scoped<LocalRequestInfo> old;
    std::lock_guard<std::mutex> hold(m_mutex);
    old = m_localRequest;
    m_localRequest = request;
}

bool GameData::TakeServerData(const Scoped<ServerData>& data) {
    Scoped<ServerData> old;
    std::lock_guard<std::mutex> hold(m_mutex);
    const bool replace = !data->SameAs(*m_serverData);
    if (replace) {
        old = m_serverData;
        m_serverData = data;
    }
    m_serverData->received = true;
    return replace;
}

bool GameData::SetInstalled(bool installed) {
    Scoped<ServerData> data = GetServerData();
    if (data->installed == installed) return false;
    data->installed = installed;
    return true;
}

bool GameData::SetPlayable(bool playable) {
    Scoped<ServerData> data = GetServerData();
    if (data->playable == playable) return false;
    data->playable = playable;
    return true;
}

}  // namespace Agent
