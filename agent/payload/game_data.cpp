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
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_serverData->installed == installed) return false;
    m_serverData->installed = installed;
    return true;
}

bool GameData::SetPlayable(bool playable) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_serverData->playable == playable) return false;
    m_serverData->playable = playable;
    return true;
}

bool GameData::IsInstalled() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_serverData->installed;
}

bool GameData::IsReceived() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_serverData->received;
}

void GameData::SetReceived(bool received) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_serverData->received = received;
}

}  // namespace Agent
