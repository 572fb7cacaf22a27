/*
 * Keeps one game's record and operations in step with the agent's replies and the local requests.
 * Operations are made on first demand by GetOperation, which also registers their policies, so the
 * constructor, the replies and the install form all go through it. Changes to the local request
 * are stored first and then sent by running the install operation's policy at once. The operations
 * and their kinds lie in two vectors that share an index and must grow together.
 */
#include "agent/manager/game_resource.h"

#include "agent/manager/game_messages.h"
#include "agent/manager/operation_factory.h"
#include "agent/message/operation_message.h"
#include "json/typed_access.h"

#include <algorithm>

namespace Agent {

GameResource::GameResource(const std::string& uid, const Scoped<PolicyHandler>& handler, bool pollingDisabled)
    : m_uid(uid),
      m_path(("/game/" + uid).substr(0, 1023)),
      m_handler(handler),
      m_gameData(new GameData(uid)),
      m_pollingDisabled(pollingDisabled) {
    // Without polling neither policy is registered here; operations are still made when asked for.
    if (m_pollingDisabled) return;
    Scoped<Operation> version = GetOperation(OPTYPE_VERSION);
    // Comes after GetOperation, which registered this policy with kOnDemandMs; the version check
    // is to repeat at its own interval. RunNow then starts the first check without waiting for it.
    m_handler->SetInterval(version->GetPolicyKey(), version->GetInterval());
    m_handler->RunNow(version->GetPolicyKey());
    // The message holds the resource, the resource its handler: the cycle is
    // meant, resources live as long as the manager's schedule.
    Scoped<BaseMessage> message(new GameMessage(Scoped<GameResource>(this)));
    m_handler->Register(m_gameData->DataPolicyKey(), Scoped<Policy>(new Policy(message, 60000)));
}

// Returns a copy made under the lock, since SetPath may replace the string.
std::string GameResource::GetPath() {
    Valdrex::Lock::AutoLock hold(m_lock);
    return m_path;
}

bool GameResource::SetPath(const std::string& path) {
    Valdrex::Lock::AutoLock hold(m_lock);
    if (path == m_path) return false;
    m_path = path;
    return true;
}

// Never makes an operation; a kind not asked for so far gives an empty reference.
Scoped<Operation> GameResource::FindOperation(AgentOpType type) {
    Valdrex::Lock::AutoLock hold(m_lock);
    for (size_t i = 0; i < m_operations.size(); ++i)
        if (m_operationTypes[i] == type) return m_operations[i];
    return Scoped<Operation>();
}

// The lock is held from the search to the registration, so two threads asking for the same kind
// can't both make one. When the operation exists, isNew has no effect.
Scoped<Operation> GameResource::GetOperation(AgentOpType type, bool isNew) {
    Valdrex::Lock::AutoLock hold(m_lock);
    // Placeholders answer OPTYPE_NONE whatever kind they stand for; they are
    // kept by the kind asked for.
    for (size_t i = 0; i < m_operations.size(); ++i)
        if (m_operationTypes[i] == type) return m_operations[i];
    // A registration is made as new even when the caller passes isNew false.
    Scoped<Operation> op = GetOperationFactory().Make(type, m_uid, m_gameData, type == OPTYPE_REGISTER || isNew);
    op->policyHandler = m_handler;
    m_operations.push_back(op);
    m_operationTypes.push_back(type);
    Scoped<BaseMessage> message(new OperationMessage(op));
    // Registered last, when the operation has its handler and is in the list, because the worker
    // can run the policy from here on.
    m_handler->Register(op->GetPolicyKey(), Scoped<Policy>(new Policy(message, kOnDemandMs)));
    return op;
}

bool GameResource::UpdateFromGameData(const Scoped<ServerData>& data,
                                      const std::vector<std::pair<std::string, std::string>>& operations) {
    // With polling disabled neither the data nor the listed operations are taken in.
    if (m_pollingDisabled) return false;
    bool changed = m_gameData->TakeServerData(data);
    for (const auto& [name, uri] : operations) {
        // The agent already knows these operations, so one that is missing here is made attached,
        // not new.
        Scoped<Operation> op = GetOperation(OpTypeFromAgentName(name), false);
        // Only a different uri counts as a change, so an operation listed again with the same uri
        // adds none.
        if (op->responseUri != uri) {
            op->responseUri = uri;
            changed = true;
        }
    }
    return changed;
}

// True only for the turn to installed; a change to not installed is stored but returns false.
bool GameResource::SetInstalled(bool installed) { return m_gameData->SetInstalled(installed) && installed; }

bool GameResource::SetPlayable(bool playable) { return m_gameData->SetPlayable(playable) && playable; }

void GameResource::SetLocalRequestInfo(const Scoped<LocalRequestInfo>& request) {
    // Stored before the policy runs, so the install operation finds the new request.
    m_gameData->SetLocalRequest(request);
    GetOperation(OPTYPE_INSTALL)->RunPolicyNow();
}

// Edits the stored local request in place, member by member. In mask, bit 1 asks for an install
// run, while bit 2 alone only records that something changed. A new expansionLevel by itself gives
// mask 2, and 2 & 1 is 0, so it waits for a later run; a new game_dir gives 3 and runs the policy.
void GameResource::SubmitInstallForm(const ParsedData& answer) {
    LocalRequestInfo& info = *m_gameData->GetLocalRequest();
    const json::Object& o = answer.object;
    int mask = 0;
    std::string text;
    bool flag = false;
    int32_t number = 0;
    // A missing member or an equal text leaves both field and mask alone, so sending the same
    // answer twice causes no second run.
    auto textMember = [&](const char* key, std::string& field, int bits) {
        if (JsonTryGet<std::string>(o, key, text) && text != field) {
            field = text;
            mask |= bits;
        }
    };
    textMember("game_dir", info.gameDir, 3);
    if (JsonTryGet<bool>(o, "eula", flag) && flag != info.eulaAccepted) {
        info.eulaAccepted = flag;
        mask |= 1;
    }
    if (JsonTryGet<int32_t>(o, "expansionLevel", number) && number != info.expansionLevel) {
        info.expansionLevel = number;
        mask |= 2;
    }
    textMember("authentication_key", info.authenticationKey, 1);
    textMember("primary_language", info.primaryLanguage, 3);
    // Adding comes before removing: an answer that names the same language in both ends without
    // it.
    if (JsonTryGet<std::string>(o, "add_language", text) &&
        std::find(info.languages.begin(), info.languages.end(), text) == info.languages.end()) {
        info.languages.push_back(text);
        mask |= 3;
    }
    if (JsonTryGet<std::string>(o, "remove_language", text) &&
        std::find(info.languages.begin(), info.languages.end(), text) != info.languages.end()) {
        info.languages.erase(std::remove(info.languages.begin(), info.languages.end(), text), info.languages.end());
        mask |= 3;
    }
    textMember("selected_locale", info.selectedLocale, 3);
    textMember("selected_locale_audio", info.selectedLocaleAudio, 3);
    textMember("shortcut", info.shortcut, 3);
    // Returns whether the key was there, not whether anything changed. Value and kind are compared
    // separately, so the same text under the other key still counts as a change.
    auto tome = [&](const char* key, int32_t kind) {
        if (!JsonTryGet<std::string>(o, key, text)) return false;
        if (text != info.tomeValue) {
            info.tomeValue = text;
            mask |= 3;
        }
        if (info.tomeKind != kind) {
            info.tomeKind = kind;
            mask |= 3;
        }
        return true;
    };
    // The disk path wins: the torrent is looked at only when tome_path is absent or not a string.
    if (!tome("tome_path", INSTALL_TYPE_DISK)) tome("tome_torrent", INSTALL_TYPE_TORRENT);
    if (JsonTryGet<bool>(o, "finalized", flag) && flag != info.finalized) {
        info.finalized = flag;
        mask |= 3;
    }
    bool forced = false;
    // Looked at only when nothing changed; the member's presence decides, not its value.
    if (mask == 0) forced = JsonTryGet<bool>(o, "force_interrupt", flag);
    if ((mask & 1) != 0 || forced) GetOperation(OPTYPE_INSTALL)->RunPolicyNow();
}

// The lock stays held during the stops, so no other thread can add to the list meanwhile.
void GameResource::StopOperations() {
    Valdrex::Lock::AutoLock hold(m_lock);
    for (const Scoped<Operation>& op : m_operations)
        if (!op->keepOnStop) op->Stop();
}

void GameResource::StopConflictingOperations(AgentOpType type) {
    if (type != OPTYPE_INSTALL && type != OPTYPE_GAME_SESSION) return;
    Valdrex::Lock::AutoLock hold(m_lock);
    // Walks the existing operations instead of calling GetOperation, which would make a background
    // download just to stop it.
    for (size_t i = 0; i < m_operations.size(); ++i)
        if (m_operationTypes[i] == OPTYPE_BACKFILL) m_operations[i]->Stop();
}

}  // namespace Agent
