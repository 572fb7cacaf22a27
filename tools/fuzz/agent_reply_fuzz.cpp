// What the agent sends us, fed with arbitrary bytes: the probe reply's
// quoted-value and number readers, the pipe's reply and request frames, and
// the JSON payload readers of game data, progress, the install form, game
// sessions and the games list.
#include "agent/connection/quoted_value.h"
#include "agent/payload/game_session.h"
#include "agent/payload/install_form.h"
#include "agent/payload/install_progress.h"
#include "agent/payload/json_members.h"
#include "agent/payload/local_request_info.h"
#include "agent/payload/server_data.h"
#include "agent/transport/pipe_frame.h"
#include "json/reader.h"
#include "json/typed_access.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    for (const char* key : {"version", "user_id", "authorization", "session"}) {
        std::string out;
        Agent::CopyQuotedValue(bytes, key, 33, out);
        Agent::FindQuotedValue(bytes, key);
    }
    Agent::FindNumberValue(bytes, "pid");

    if (auto reply = Agent::ParsePipeReply(bytes)) {
        if (reply->body.size() + 4 > bytes.size()) __builtin_trap();
    }
    Agent::ParsePipeRequest(bytes);

    json::Object object;
    try {
        json::Reader::Read(object, bytes);
    } catch (const json::Exception&) {
        return 0;
    }
    Agent::ServerData server;
    Agent::ReadServerData(object, server);
    Agent::UpdateServerData(object, server);
    Agent::InstallProgressInfo progress;
    Agent::UpdateInstallProgress(object, progress);
    // The check and the reader share one table: an answer the check passes
    // holds its required state, and one it refuses says what is wrong.
    std::string unread;
    if (Agent::ProgressPollReadable(object, &unread)) {
        uint32_t state = 0;
        if (!JsonTryGet<uint32_t>(object, "state", state)) __builtin_trap();
    } else if (unread.empty()) {
        __builtin_trap();
    }
    Agent::InstallForm form;
    Agent::ReadInstallFormMember(object, "form", form);
    Agent::ReadInstallForm(object, form);
    Agent::LocalRequestInfo answer;
    answer.FromInstallForm(form);
    std::string text;
    Agent::WriteFormAnswer(answer, text);
    for (const json::Object::Member& member : object) {
        Agent::GameSession session;
        Agent::ReadGameSessionMember(object, member.name, session);
        std::string link, name, uri;
        Agent::GetLink(object, member.name, link);
        if (const json::Object* entry = Agent::AsObject(member.element)) Agent::GetFirstStringMember(*entry, name, uri);
    }
    return 0;
}
