/*
 * Posts a game's uid and title as JSON, building the body afresh from the current title for each
 * request.
 */
#include "agent/operation/shortcut_operation.h"

#include "json/typed_access.h"
#include "json/writer.h"

namespace Agent {

CreateShortcutOperation::CreateShortcutOperation(const std::string& operationUid, bool isNew)
    : Operation(operationUid, isNew, true) {}

int32_t CreateShortcutOperation::Start() {
    // A finished run is begun again here; whatever the state, 1 is returned without going through
    // Operation::Start.
    if (state == OPSTATE_FINISHED) BeginRun();
    return 1;
}

void CreateShortcutOperation::BuildRequestNew(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    // Written by the JSON writer: a title with quotes stays one member.
    json::Object object;
    JsonSet<std::string>(object, "uid", uid);
    JsonSet<std::string>(object, "title", title);
    requestBody.clear();
    json::Writer::Write(object, requestBody);
    request.body = requestBody;
}

}  // namespace Agent
