/*
 * Plays an agent's HTTP interface from a JSON scenario. Handle counts the request, lets a scenario
 * rule answer first, then checks the token, parses the body and passes both on to HandleModel,
 * which picks a built-in reply by path and method. Longer work is imitated with a response_uri
 * that the client polls, and counters in m_steps decide which state each poll sees. Handle holds
 * m_mutex throughout; the helpers that change counters take no lock and depend on that.
 */
#include "tools/standins/fake_agent/agent_model.h"

#include "json/typed_access.h"
#include "json/writer.h"
#include "json/reader.h"

#include <unistd.h>

#include <cctype>

namespace FakeAgent {
namespace {

// Null when the element holds another type. The pointer leads into the element itself, so it must
// not outlive the document.
template <class T>
const T* Kind(const json::UnknownElement& element) {
    json::UnknownElement::ConstCastVisitor_T<T> visitor;
    element.Accept(visitor);
    return visitor.value_;
}

// A missing member and one of the wrong type both give null, so callers need a single check.
template <class T>
const T* Member(const json::Object& object, const std::string& name) {
    auto it = object.FindMemberConst(name);
    return it == object.end() ? nullptr : Kind<T>(it->element);
}

json::Object Obj(std::initializer_list<std::pair<const char*, json::UnknownElement>> members) {
    json::Object object;
    for (const auto& [name, value] : members) object.Insert(name, value);
    return object;
}

Answer Json(int status, const json::Object& body) { return Answer{status, WriteJson(body), 0, 0, false, {}}; }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string WriteJson(const json::Object& object) {
    std::string text;
    json::Writer::Write(object, text);
    return text;
}

// Names are compared without regard to case and the first match wins. `present` tells an empty
// header from a missing one, a difference TokenVerdict needs.
std::string Request::Header(const std::string& name, bool* present) const {
    for (const auto& [key, value] : headers) {
        // Equal lengths also keep the index below within both names.
        if (key.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) {
            if (present != nullptr) *present = true;
            return value;
        }
    }
    if (present != nullptr) *present = false;
    return "";
}

Model::Model(json::Object scenario) : m_scenario(std::move(scenario)) {}

std::string Model::Text(const char* member, const std::string& fallback) const {
    std::string value = fallback;
    JsonTryGet<std::string>(m_scenario, member, value);
    return value;
}

int Model::Port() const {
    int32_t port = 0;
    JsonTryGet<int32_t>(m_scenario, "port", port);
    return port;
}

uint32_t Model::BindDelayMs() const {
    uint32_t ms = 0;
    JsonTryGet<uint32_t>(m_scenario, "bind_delay_ms", ms);
    return ms;
}

uint32_t Model::ExitAfterMs() const {
    uint32_t ms = 60000;
    JsonTryGet<uint32_t>(m_scenario, "exit_after_ms", ms);
    return ms;
}

// -1 means not set, so that a scenario can still ask for status 0.
int32_t Model::ExitAtStart() const {
    int32_t status = -1;
    JsonTryGet<int32_t>(m_scenario, "exit_at_start", status);
    return status;
}

int32_t Model::HandOver() const {
    int32_t status = -1;
    JsonTryGet<int32_t>(m_scenario, "hand_over", status);
    return status;
}

// On unless the scenario says false, so a scenario names only what it wants switched off.
bool Model::Serves(const char* member) const {
    bool on = true;
    JsonTryGet<bool>(m_scenario, member, on);
    return on;
}

// Without an expected token in the scenario, whatever the header holds is valid, even an empty
// value. A missing header is "absent" in either case.
std::string Model::TokenVerdict(const Request& request) const {
    bool present = false;
    const std::string token = request.Header("Authorization", &present);
    if (!present) return "absent";
    const std::string expected = Text("authorization", "");
    return expected.empty() || token == expected ? "valid" : "invalid";
}

// Rules are tried in array order and the first that fits answers. A filter left out, or given as
// "*", fits everything.
bool Model::MatchRule(const Request& request, int nth, Answer& answer) {
    const json::Array* rules = Member<json::Array>(m_scenario, "rules");
    if (rules == nullptr) return false;
    size_t index = 0;
    for (const json::UnknownElement& element : *rules) {
        // Taken before any rule is skipped, so a use count stays tied to the rule's place in the
        // array.
        const size_t ruleIndex = index++;
        const json::Object* rule = Kind<json::Object>(element);
        if (rule == nullptr) continue;
        std::string method = "*", path = "*", transport = "*";
        int32_t wanted = -1, times = -1;
        JsonTryGet<std::string>(*rule, "method", method);
        JsonTryGet<std::string>(*rule, "path", path);
        JsonTryGet<std::string>(*rule, "transport", transport);
        JsonTryGet<int32_t>(*rule, "nth", wanted);
        JsonTryGet<int32_t>(*rule, "times", times);
        if (method != "*" && method != request.method) continue;
        if (path != "*" && path != request.path) continue;
        if (transport != "*" && transport != request.transport) continue;
        // `nth` counts from 0 per method and path, over all such requests and not just those this
        // rule answered.
        if (wanted >= 0 && wanted != nth) continue;
        // With times 2, the third matching request passes on to later rules or to the built-in
        // model. Requests turned away by another filter do not use the rule up.
        if (times >= 0 && m_ruleUses[ruleIndex] >= times) continue;
        ++m_ruleUses[ruleIndex];
        int32_t status = 200;
        JsonTryGet<int32_t>(*rule, "status", status);
        answer.status = status;
        // An object is serialised, while a string goes out as it stands, which lets a scenario
        // send text that is not valid JSON.
        if (const json::Object* body = Member<json::Object>(*rule, "body")) answer.body = WriteJson(*body);
        else JsonTryGet<std::string>(*rule, "body", answer.body);
        JsonTryGet<uint32_t>(*rule, "delay_ms", answer.delayMs);
        JsonTryGet<uint32_t>(*rule, "trickle_ms", answer.trickleMs);
        JsonTryGet<bool>(*rule, "drop", answer.drop);
        return true;
    }
    return false;
}

// Each call moves one step on and the last step then repeats: three steps give 0, 1, 2, 2 and so
// on. Without steps the fallback is answered and nothing is counted.
json::Object Model::ProgressStep(const char* member, const std::string& key, json::Object fallback) {
    const json::Array* steps = Member<json::Array>(m_scenario, member);
    if (steps == nullptr || steps->Empty()) return fallback;
    // Counters go by key, so polls of different paths advance independently.
    const int step = m_steps[key]++;
    auto it = steps->begin();
    for (int i = 0; i < step && std::next(it) != steps->end(); ++i) ++it;
    const json::Object* object = Kind<json::Object>(*it);
    return object != nullptr ? *object : fallback;
}

Answer Model::Handle(const Request& request) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Counted before the rules run, so requests answered by a rule count as well.
    const int nth = m_requestCounts[request.method + " " + request.path]++;
    Answer answer;
    // Rules come before the token check and can therefore answer requests that would otherwise get
    // 401.
    if (MatchRule(request, nth, answer)) return answer;

    // The one request the built-in model accepts without a token. An Authorization header, even an
    // empty one, makes it an ordinary request.
    const bool probe = request.method == "GET" && request.path == "/agent" && TokenVerdict(request) == "absent";
    bool probeOnly = false;
    JsonTryGet<bool>(m_scenario, "http_probe_only", probeOnly);
    // Only plain "http" requests are dropped; those over another transport go on to the token
    // check.
    if (probeOnly && !probe && request.transport == "http") {
        answer.drop = true;
        return answer;
    }
    // "absent" is refused here too, even when the scenario expects no particular token: any header
    // will do, but there must be one.
    if (!probe && TokenVerdict(request) != "valid") return Json(401, json::Object());

    json::Object body;
    // No body is fine and leaves the object empty; one that cannot be parsed gets 400.
    if (!request.body.empty()) {
        try {
            json::Reader::Read(body, request.body);
        } catch (const json::Exception&) {
            return Json(400, json::Object());
        }
    }
    return HandleModel(request, body);
}

// Branches are tried from top to bottom. A known path with a method its branch does not handle
// falls through to the last lines.
Answer Model::HandleModel(const Request& request, const json::Object& body) {
    const std::string& method = request.method;
    const std::string& path = request.path;
    std::string uid;
    JsonTryGet<std::string>(body, "uid", uid);
    if (uid.empty()) JsonTryGet<std::string>(body, "instructions_product", uid);
    const json::Object* games = Member<json::Object>(m_scenario, "games");
    // What follows the second slash: "/game/abc" gives "abc" and "/install/a/b" gives "a/b". A
    // path with one slash, such as "/agent", gives an empty text.
    const std::string tail = path.substr(path.find('/', 1) == std::string::npos ? path.size() : path.find('/', 1) + 1);

    if (path == "/agent") {
        if (method == "GET" && TokenVerdict(request) == "absent") {
            json::Object probe;
            probe.Insert("version", json::String(Text("version", "1.2.3")));
            probe.Insert("pid", json::Number(static_cast<double>(getpid())));
            const std::string user = Text("user_id", std::to_string(getuid()));
            // The default is the real uid, so a scenario must set an empty user_id to leave the
            // member out. The token and the session are left out unless they are set.
            if (!user.empty()) probe.Insert("user_id", json::String(user));
            const std::string token = Text("authorization", "");
            if (!token.empty()) probe.Insert("authorization", json::String(token));
            const std::string session = Text("session", "");
            if (!session.empty()) probe.Insert("session", json::String(session));
            return Json(200, probe);
        }
        // The key "agent" is not a path, so these polls share no counter with the install ones.
        if (method == "GET") return Json(200, ProgressStep("agent_progress", "agent", Obj({{"state", json::Number(1004)}})));
        return Json(200, json::Object());  // POST (beta opt-in) and DELETE (client stops)
    }
    if (path == "/game" && method == "GET") {
        json::Object list;
        if (games != nullptr)
            for (const auto& game : *games) list.Insert(game.name, Obj({{"link", json::String("/game/" + game.name)}}));
        return Json(200, list);
    }
    if (StartsWith(path, "/game/")) {
        const json::Object* game = games != nullptr ? Member<json::Object>(*games, tail) : nullptr;
        if (method == "GET") return game != nullptr ? Json(200, *game) : Json(404, json::Object());
        // Answered for unknown games too; only GET looks at whether the game exists.
        if (method == "DELETE") return Json(200, Obj({{"response_uri", json::String("/uninstall/" + tail)}}));
    }
    if (StartsWith(path, "/uninstall/") && method == "GET")
        return Json(200, Obj({{"uninstall_complete", json::Boolean(true)}}));

    if (path == "/register" && method == "POST")
        return Json(200, Obj({{"response_uri", json::String("/register/" + (uid.empty() ? std::string("game") : uid))}}));
    if (StartsWith(path, "/register/") && method == "GET") {
        int32_t polls = 1;
        JsonTryGet<int32_t>(m_scenario, "register_polls", polls);
        // With the default of 1 the first poll gets 1008 and the second 1009 with the result_uri.
        // The count belongs to the path and is not reset by a new POST.
        if (m_steps[path]++ < polls) return Json(200, Obj({{"status", json::Number(1008)}}));
        return Json(200, Obj({{"status", json::Number(1009)}, {"result_uri", json::String("/game/" + tail)}}));
    }

    if (path == "/version" && method == "POST")
        return Json(200, Obj({{"response_uri", json::String("/version/" + uid)}}));
    if (StartsWith(path, "/version/") && method == "GET") {
        json::Object reply = Obj({{"state", json::Number(1004)}});
        // Only members the game has are copied; an unknown game gets the bare state.
        if (const json::Object* game = games != nullptr ? Member<json::Object>(*games, tail) : nullptr)
            for (const char* key : {"playable", "needs_rebase", "local_version", "current_version"}) {
                auto it = game->FindMemberConst(key);
                if (it != game->end()) reply.Insert(key, it->element);
            }
        return Json(200, reply);
    }

    const bool install = path == "/install" || path == "/update";
    if (install && method == "POST") {
        const json::Object* form = Member<json::Object>(m_scenario, "install_form");
        bool formWanted = true;
        // The same member is read as two kinds: an object is the form to send, while false makes
        // /install skip the form. /update never sends one from here.
        JsonTryGet<bool>(m_scenario, "install_form", formWanted);
        const std::string uri = path + "/" + uid;
        if (path == "/install" && formWanted) {
            json::Object reply;
            reply.Insert("form", form != nullptr ? *form : Obj({{"game_dir", Obj({{"required_space", json::Number(1024)}})},
                                                                {"language", Obj({{"list", json::Array()}})}}));
            reply.Insert("response_uri", json::String(uri));
            return Json(201, reply);
        }
        return Json(200, Obj({{"response_uri", json::String(uri)}}));
    }
    if (StartsWith(path, "/install/") || StartsWith(path, "/update/")) {
        if (method == "POST") {
            // The form answer: accepted once it is final.
            bool finalized = false;
            JsonTryGet<bool>(body, "finalized", finalized);
            // Until the answer is final, the form is sent again with 201 and the same
            // response_uri, so the client can answer once more.
            if (finalized) return Json(200, Obj({{"response_uri", json::String(path)}}));
            const json::Object* form = Member<json::Object>(m_scenario, "install_form");
            return Json(201, Obj({{"form", form != nullptr ? json::UnknownElement(*form) : json::UnknownElement(json::Object())},
                                  {"response_uri", json::String(path)}}));
        }
        if (method == "GET")
            return Json(200, ProgressStep("install_progress", path, Obj({{"state", json::Number(1004)}, {"progress", json::Number(1)}})));
        if (method == "DELETE") return Json(200, json::Object());
    }

    if (path == "/gamesession" && method == "POST") {
        int32_t error = 0;
        JsonTryGet<int32_t>(m_scenario, "gamesession_error", error);
        // The failure lies in the body, under HTTP status 200, so a client has to look at the
        // error member.
        if (error != 0) return Json(200, Obj({{"error", json::Number(error)}}));
        Answer answer = Json(200, Obj({{"response_uri", json::String("/gamesession/" + uid)}}));
        const std::string client = Text("client_program", "");
        if (!client.empty()) {
            std::vector<std::string> arguments;
            JsonTryGet<std::vector<std::string>>(body, "launch_arguments", arguments);
            // Program first, then its arguments, in argv order. Without client_program the list
            // stays as Json left it.
            answer.launch.push_back(client);
            answer.launch.insert(answer.launch.end(), arguments.begin(), arguments.end());
        }
        return answer;
    }
    if (StartsWith(path, "/gamesession/") && method == "GET") {
        int32_t polls = 1;
        JsonTryGet<int32_t>(m_scenario, "session_polls", polls);
        // The session is reported for session_polls polls, one by default, and then an empty
        // object shows that it has ended.
        if (m_steps[path]++ < polls)
            return Json(200, Obj({{"session", Obj({{"pid", json::Number(4242)}, {"launch_path", json::String("/games/" + tail)}})}}));
        return Json(200, json::Object());
    }

    if (path == "/createshortcut" && method == "POST") return Json(200, json::Object());
    if (path == "/backfill" && method == "POST")
        return Json(200, Obj({{"response_uri", json::String("/backfill/" + uid)}}));
    if (StartsWith(path, "/backfill/") && method == "GET") return Json(200, Obj({{"state", json::Number(1100)}}));
    // Stands after the specific branches, so DELETE gets 200 even for an unknown path, while other
    // methods end in the 404 below.
    if (method == "DELETE") return Json(200, json::Object());  // cancelling a response_uri
    return Json(404, json::Object());
}

}  // namespace FakeAgent
