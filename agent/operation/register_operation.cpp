#include "agent/operation/register_operation.h"

#include "agent/policy/policy_key.h"
#include "json/reader.h"
#include "agent/payload/member_table.h"
#include "json/typed_access.h"
#include "json/writer.h"
#include "log/log_statement.h"

namespace Agent {
namespace {

// What the agent's answers to a registration say: how it goes, and where
// the registered game is once it is done.
struct RegistrationAnswer {
    int32_t status = 0;
    std::optional<std::string> resultUri;
};

// A poll's answer needs its "status"; the first answer is read for its
// "result_uri" alone.
const MemberTable<RegistrationAnswer>& RegistrationPollMembers() {
    static const MemberTable<RegistrationAnswer> table = {
        Member<&RegistrationAnswer::status>("status", true),
        Member<&RegistrationAnswer::resultUri, &ReadOptionalValue<std::string>>("result_uri"),
    };
    return table;
}

}  // namespace

RegisterOperation::RegisterOperation(const std::string& operationUid, const Scoped<GameData>& data)
    : Operation(operationUid, true, false), gameData(data) {}

void RegisterOperation::SetInstructions(InstructionsDataType type, const std::string& text) {
    if (state == OPSTATE_FINISHED) {
        instructionsJson.clear();
        instructionsUrl.clear();
        resultUri.clear();
        BeginRun();
    } else if (state != OPSTATE_NEW) {
        return;  // a registration in progress is not disturbed
    }
    if (type == INSTRUCTIONS_URL) instructionsUrl = text;
    else instructionsJson = text;
    RunPolicyNow();
}

bool RegisterOperation::BuildBody(std::string& body) {
    json::Object object;
    if (!instructionsUrl.empty()) {
        JsonSet<std::string>(object, "instructions_url", instructionsUrl);
    } else {
        try {
            json::Reader::Read(object, instructionsJson);
        } catch (const json::Exception& failure) {
            HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_ERROR)
                << "Register instructions are not a JSON object: " << failure.what();
            return false;
        }
    }
    if (sendUid) JsonSet<std::string>(object, "uid", uid);
    body.clear();
    json::Writer::Write(object, body);
    return true;
}

int32_t RegisterOperation::Start() {
    // Instructions that cannot be read send nothing: a half-built body would
    // register the game with the wrong instructions.
    if (state == OPSTATE_NEW && !BuildBody(requestBody)) {
        SetPolicyInterval(GetInterval());
        Finish();
        return 5;
    }
    return Operation::Start();
}

void RegisterOperation::BuildRequestNew(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    request.body = requestBody;
}

bool RegisterOperation::OnErrorReply(AgentEvents& events, const ParsedData&, int32_t) {
    Finish();
    events.OnOperationStatus(uid, OPTYPE_REGISTER, OPSTATUS_STOPPED);
    return true;
}

void RegisterOperation::OnReplyNew(int32_t, const ParsedData& reply) {
    if (JsonTryGet<std::string>(reply.object, "response_uri", responseUri)) {
        state = OPSTATE_POLLING;
        SetPolicyInterval(500);
    } else {
        Complete(reply);
    }
    eventFlags = 0x2;
}

bool RegisterOperation::ReadsReply(int32_t, const ParsedData& reply, std::string* unread) {
    return state.load() != OPSTATE_POLLING ||
           AnswerCheck().Against(RegistrationPollMembers(), reply.object).Readable(unread);
}

void RegisterOperation::OnReplyPolling(int32_t, const ParsedData& reply) {
    // Only an answer with its "status" gets here: one without says nothing
    // of the registration, and the poll's bound ends a run of those.
    RegistrationAnswer answer;
    ReadMembers(RegistrationPollMembers(), reply.object, answer);
    if (answer.status == 1008) {
        status = 1008;
        eventFlags = 0x10;
    } else if (answer.status == 1009) {
        Complete(reply);
        SetPolicyInterval(GetInterval());
        eventFlags = 0x2;
    }
}

void RegisterOperation::Complete(const ParsedData& reply) {
    state = OPSTATE_FINISHED;
    RegistrationAnswer answer;
    ReadMembers(RegistrationPollMembers(), reply.object, answer);
    if (!answer.resultUri) return;
    resultUri = *answer.resultUri;
    gameData->SetReceived(false);
    if (policyHandler) {
        policyHandler->RunNow(GamesListPolicyKey());
        policyHandler->RunNow(gameData->DataPolicyKey());
    }
}

void RegisterOperation::DispatchEvents(AgentEvents& events) {
    if (state == OPSTATE_FINISHED) {
        events.OnOperationStatus(uid, OPTYPE_REGISTER, OPSTATUS_STOPPED);
        return;
    }
    if (status == 1008) events.OnGameRegistered(uid, 1008);
    events.OnOperationStatus(uid, OPTYPE_REGISTER, OPSTATUS_RUNNING);
}

}  // namespace Agent
