// The local platform of the demonstration run and of the road test: the
// patch service, two content servers on one folder, the report intake and
// the web-analytics pixel, all on 127.0.0.1 with ephemeral ports, serving
// the whole road of one setup run.
//
//   standin_platform <folder> [--program <path to Cardhaven Setup.app>]
//                    [--selfupdate] [--first-content-dead]
//                    [--content-rate <bytes per second>]
//                    [--agent-payload <files>,<bytes>]
//                    [--agent-rules <JSON array>] [--patch-port <port>]
//                    [--agent-build <build>]
//
// It makes the signed agent package (a VLQ archive packed and signed with
// tools/vlq and the stand-in package key, holding "Agent.app" and its
// versioned copy "Agent.<build>/Agent.app" around the fake agent and its
// "Agent.scenario") and serves it from
// <folder>/content. The fake agent's scenario answers the install with a
// form offering <folder>/Games/Halcyra, shows progress, and starts the
// fake client (<folder>/client/Halcyra.app, a stand-in bundle that records
// each start) with the launch arguments of POST /gamesession. The agent
// writes its requests, runs and pid into <folder>/agent.
//
//   --program        the newer setup bundle to copy into the setup package
//                    (needed with --selfupdate): a program built as a
//                    higher build than the running one (the build's
//                    cardhaven_setup_newer), announced with the build its
//                    Info.plist carries
//   --selfupdate     also a signed setup package holding a copy of the
//                    program whose Info.plist points the settings
//                    PatchServiceHost, PatchServicePort, ReportIntakeHost,
//                    ReportIntakePort, ReportIntakePath, AnalyticsHost and
//                    PackageVerificationKey at this platform (other keys
//                    stay as --program has them); the patch service
//                    announces it
//   --first-content-dead  the first location of every manifest is a port
//                    where nothing listens, the content servers follow
//   --content-rate   each connection to a content server sends at most
//                    this many bytes a second (a test can quit during the
//                    download)
//   --agent-payload  the agent package also holds "Payload", a generated
//                    tree of this many files and at least this many bytes
//                    (tools/standins/package_tree.h), written in
//                    <folder>/build/agent/Payload
//   --patch-port     the patch service's port (default: any free one), for a
//                    program whose settings were fixed before this started
//   --agent-rules    scripted answers of the fake agent (the scenario's
//                    "rules", tools/standins/fake_agent/agent_model.h), taken
//                    before the road's own: a 404 to POST /gamesession, a
//                    silent progress poll
//   --agent-build    the agent build the package holds and the patch
//                    service announces (default 4100): one above a tree's
//                    installed agent has a run on that tree install this
//                    platform's agent, whose scenario names this folder
//
// The patch service answers the product's record ("VCVR", "Mac": 0 the
// setup manifest URL, 3 the setup build) and the agent's ("Agnt", "Mac": 4
// the agent build, 5 the agent manifest URL).
//
// Once everything listens it writes <folder>/platform.env, shell
// assignments (single-quoted values):
//   PATCH_URL PATCH_PORT CONTENT_URL_1 CONTENT_URL_2 CONTENT_DEAD_URL (empty unless
//   --first-content-dead) INTAKE_PORT INTAKE_PATH PIXEL_HOST
//   PACKAGE_VERIFICATION_KEY   the "PackageVerificationKey" setting's text
//   SETUP_BUILD SETUP_MANIFEST_URL AGENT_BUILD AGENT_MANIFEST_URL  values of
//                     the records; SETUP_RECORD AGENT_RECORD  all values, ";" joined
//   GAME_DIR          the install folder the form offers
//   AGENT_PAYLOAD     the generated tree packed as "Payload" (empty without
//                     --agent-payload)
//   AGENT_REQUESTS AGENT_RUNS AGENT_PID_FILE  the fake agent's request log
//                     (JSON lines), start records and pid file
//   CLIENT_APP CLIENT_RUNS  the fake client bundle and its start records
//                     (Standins::ReadRuns)
// The reports go to <folder>/logs/{intake,pixel}.log as they come. At SIGINT
// or SIGTERM it writes every request of the patch service and the content
// servers to <folder>/logs/{patch,content-1,content-2}.log (content lines
// carry their Range header), copies the agent's requests and runs and the
// client's runs (those there are) to
// <folder>/logs/{agent-requests,agent-runs,client-runs}.log and exits 0. Exit 2: bad arguments; 1: the packages could not be made.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/elements.h"
#include "json/reader.h"
#include "json/writer.h"
#include "tools/standins/analytics_pixel.h"
#include "tools/standins/bundle.h"
#include "tools/standins/content_server.h"
#include "tools/standins/package_key.h"
#include "tools/standins/package_tree.h"
#include "tools/standins/patch_service.h"
#include "tools/standins/report_intake.h"
#include "tools/standins/road_packages.h"

namespace {

namespace fs = std::filesystem;

// The builds the records announce: the agent's (unless --agent-build) and
// the running setup's (no update; with --selfupdate the newer program's
// own build instead).
constexpr int32_t kAgentBuild = 4100;
constexpr int32_t kRunningSetupBuild = 2254;
// Where the program streams its packages, relative to their download base
// (the agent folder; the platform folder for the setup of product "cv_beta").
constexpr const char* kAgentPackageName = "SetupOSX.vlq";
constexpr const char* kSetupPackageName = "Setup/cv_beta/SetupOSX.vlq";

struct Options {
    std::string folder;
    std::string program;
    bool selfUpdate = false;
    bool firstContentDead = false;
    long contentRate = 0;  // bytes a second; 0: full speed
    int patchPort = 0;     // 0: any free port
    int32_t agentBuild = kAgentBuild;
    Standins::TreeSpec payload;
    bool withPayload = false;
    json::Array agentRules;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: standin_platform <folder> [--program <path to Cardhaven Setup.app>] [--selfupdate]\n"
                 "                        [--first-content-dead] [--content-rate <bytes per second>]\n"
                 "                        [--agent-payload <files>,<bytes>] [--agent-rules <JSON array>]\n"
                 "                        [--patch-port <port>] [--agent-build <build>]\n");
    return 2;
}

bool Parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--program" && i + 1 < argc) {
            options->program = argv[++i];
        } else if (argument == "--selfupdate") {
            options->selfUpdate = true;
        } else if (argument == "--first-content-dead") {
            options->firstContentDead = true;
        } else if (argument == "--content-rate" && i + 1 < argc) {
            char* end = nullptr;
            options->contentRate = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || options->contentRate <= 0) return false;
        } else if (argument == "--patch-port" && i + 1 < argc) {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || port <= 0 || port > 65535) return false;
            options->patchPort = static_cast<int>(port);
        } else if (argument == "--agent-build" && i + 1 < argc) {
            char* end = nullptr;
            const long build = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || build <= 0 || build > 999999) return false;
            options->agentBuild = static_cast<int32_t>(build);
        } else if (argument == "--agent-payload" && i + 1 < argc) {
            unsigned long long files = 0, bytes = 0;
            char end = 0;
            if (std::sscanf(argv[++i], "%llu,%llu%c", &files, &bytes, &end) != 2 || files == 0) return false;
            options->payload.files = static_cast<size_t>(files);
            options->payload.bytes = bytes;
            options->payload.largest = std::min<uint64_t>(options->payload.largest, bytes);
            options->withPayload = true;
        } else if (argument == "--agent-rules" && i + 1 < argc) {
            json::Object wrapper;
            try {
                json::Reader::Read(wrapper, std::string("{\"rules\": ") + argv[++i] + "}");
            } catch (const json::Exception& error) {
                std::fprintf(stderr, "standin_platform: --agent-rules: %s\n", error.what());
                return false;
            }
            json::UnknownElement::ConstCastVisitor_T<json::Array> rules;
            for (const json::Object::Member& member : wrapper) member.element.Accept(rules);
            if (rules.value_ == nullptr) return false;
            options->agentRules = *rules.value_;
        } else if (argument.rfind("--", 0) != 0 && options->folder.empty()) {
            options->folder = argument;
        } else {
            return false;
        }
    }
    if (options->folder.empty()) return false;
    if (options->selfUpdate && options->program.empty()) {
        std::fprintf(stderr, "standin_platform: --selfupdate needs --program\n");
        return false;
    }
    return true;
}

void WriteRequests(const std::string& file, const std::vector<Standins::LoggedRequest>& requests) {
    std::ofstream out(file);
    for (const Standins::LoggedRequest& r : requests) {
        out << r.method << ' ' << r.target;
        const std::string range = r.Header("Range");
        if (!range.empty()) out << " Range: " << range;
        if (!r.body.empty() && r.body.size() < 4096) out << '\n' << r.body;
        out << '\n';
    }
}

void CopyIfThere(const std::string& from, const std::string& to) {
    std::error_code ignored;
    if (fs::exists(from, ignored)) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ignored);
}

// A base URL of 127.0.0.1 on a port where nothing listens.
std::string RefusedBaseUrl() {
    const std::string url = Standins::PatchService::RefusedUrl();  // http://127.0.0.1:<port>/...
    const size_t path = url.find('/', std::strlen("http://"));
    return (path == std::string::npos ? url : url.substr(0, path)) + "/";
}

json::Object Member(const char* name, json::UnknownElement value) {
    json::Object object;
    object.Insert(name, value);
    return object;
}

// The fake agent's road: the client is unknown until installed (two 404s
// to its game data), the install asks the form, progress comes in four
// polls, and the game session starts the fake client.
std::string AgentScenario(const std::string& gameDir, const std::string& client, const std::string& records,
                          const json::Array& extraRules) {
    json::Object game;
    game.Insert("playable", json::Boolean(true));
    game.Insert("update_method", json::String("client update"));
    json::Object rule;
    rule.Insert("method", json::String("GET"));
    rule.Insert("path", json::String("/game/halcyra"));
    rule.Insert("times", json::Number(2));
    rule.Insert("status", json::Number(404));
    // A test's own rules come first: the first rule that matches answers.
    json::Array rules = extraRules;
    rules.InsertAt(rules.end(), rule);

    json::Object dir;
    dir.Insert("game_dir", json::String(gameDir));
    dir.Insert("dirname", json::String("Halcyra"));
    dir.Insert("required_space", json::Number(512.0 * 1024 * 1024));
    json::Array languages;
    languages.InsertAt(languages.end(), json::String("enUS"));
    json::Object language;
    language.Insert("list", languages);
    language.Insert("language", languages);
    json::Object form;
    form.Insert("game_dir", dir);
    form.Insert("language", language);
    form.Insert("eula", Member("eula", json::Boolean(true)));

    json::Array progress;
    for (const double done : {0.25, 0.5, 0.75}) {
        json::Object step;
        step.Insert("state", json::Number(1001));
        step.Insert("progress", json::Number(done));
        progress.InsertAt(progress.end(), step);
    }
    json::Object last;
    last.Insert("state", json::Number(1004));
    last.Insert("progress", json::Number(1));
    progress.InsertAt(progress.end(), last);

    json::Object scenario;
    scenario.Insert("games", Member("halcyra", game));
    scenario.Insert("rules", rules);
    scenario.Insert("install_form", form);
    scenario.Insert("install_progress", progress);
    scenario.Insert("client_program", json::String(client));
    scenario.Insert("record_folder", json::String(records));
    scenario.Insert("exit_after_ms", json::Number(30000));
    std::string text;
    json::Writer::Write(scenario, text);
    return text;
}

// The build of a bundle: the fourth part of its CFBundleVersion; 0 when
// there is none.
int32_t BundleBuild(const std::string& bundle) {
    std::ifstream in(bundle + "/Contents/Info.plist");
    std::stringstream text;
    text << in.rdbuf();
    const std::string plist = text.str();
    const size_t key = plist.find("<key>CFBundleVersion</key>");
    const size_t open = key == std::string::npos ? key : plist.find("<string>", key);
    const size_t close = open == std::string::npos ? open : plist.find("</string>", open);
    if (close == std::string::npos) return 0;
    const std::string version = plist.substr(open + 8, close - open - 8);
    int parts[4] = {0, 0, 0, 0};
    char end = 0;
    if (std::sscanf(version.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &end) != 4)
        return 0;
    return parts[3];
}

std::string Quoted(const std::string& value) {
    std::string out = "'";
    for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Joined(const std::vector<std::string>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : ";") + values[i];
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) return Usage();
    const std::string folder = fs::absolute(options.folder).lexically_normal().string();
    const std::string logs = folder + "/logs";
    const std::string agentRecords = folder + "/agent";
    const std::string gameDir = folder + "/Games/Halcyra";
    std::error_code error;
    for (const std::string& made : {folder + "/content", logs, agentRecords, folder + "/client"}) {
        fs::create_directories(made, error);
    }

    // The signals are waited for below, never handled asynchronously.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::unique_ptr<Standins::PatchService> patchService;
    try {
        patchService = std::make_unique<Standins::PatchService>(Standins::HttpServer::Mode::Library, options.patchPort);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "standin_platform: the patch service: %s (port %d)\n", failure.what(), options.patchPort);
        return 1;
    }
    Standins::PatchService& patch = *patchService;
    Standins::ContentServer content1(folder + "/content");
    Standins::ContentServer content2(folder + "/content");
    Standins::ReportIntake intake("/submit/HCY_APP", logs + "/intake.log");
    Standins::AnalyticsPixel pixel(logs + "/pixel.log");
    if (options.contentRate > 0) {
        // Fifty pieces a second on every connection, so that even one block
        // of a request takes its time.
        const size_t piece = static_cast<size_t>(std::max(1L, options.contentRate / 50));
        for (Standins::ContentServer* server : {&content1, &content2}) {
            server->SetDrip(piece, std::chrono::milliseconds(20));
            server->SetFaultForAll(Standins::ContentFault::SlowDrip);
        }
    }

    const std::string dead = options.firstContentDead ? RefusedBaseUrl() : std::string();
    std::vector<std::string> locations;
    if (!dead.empty()) locations.push_back(dead);
    locations.push_back(content1.BaseUrl());
    locations.push_back(content2.BaseUrl());

    Standins::BundleSpec clientSpec;
    clientSpec.name = "Halcyra";
    clientSpec.identifier = "com.valdrex.halcyra";
    clientSpec.version = "1.0.0.1";
    std::vector<std::string> setupRecord = {"", "", "", std::to_string(kRunningSetupBuild)};
    std::vector<std::string> agentRecord;
    std::string agentManifestUrl;
    std::string setupManifestUrl;
    std::string payload;
    Standins::Bundle client;
    try {
        client = Standins::MakeBundle(folder + "/client", clientSpec);
        Standins::RoadPackages packages(folder + "/build", Standins::VlqProgramPath());
        const std::string agentTree =
            packages.AgentTree(options.agentBuild,
                               AgentScenario(gameDir, client.executable, agentRecords, options.agentRules));
        if (options.withPayload) {
            payload = agentTree + "/Payload";
            Standins::WritePackageTree(payload, options.payload);
        }
        agentManifestUrl = content1.BaseUrl() +
                           // A payload is compared file for file by whoever asked for it.
                           packages.Publish(agentTree, kAgentPackageName, folder + "/content", locations, "agent",
                                            !options.withPayload);
        agentRecord = {"", "", "", "", std::to_string(options.agentBuild), agentManifestUrl};
        if (options.selfUpdate) {
            const int32_t newerBuild = BundleBuild(options.program);
            if (newerBuild <= kRunningSetupBuild) {
                throw std::runtime_error(options.program + " is build " + std::to_string(newerBuild) +
                                         ", no newer setup than build " + std::to_string(kRunningSetupBuild));
            }
            // The newer setup talks to this platform, whatever --program said.
            const std::string setupTree = packages.SetupTree(
                options.program, newerBuild,
                {{"PatchServiceHost", "127.0.0.1"},
                 {"PatchServicePort", std::to_string(patch.Port())},
                 {"ReportIntakeHost", "127.0.0.1"},
                 {"ReportIntakePort", std::to_string(intake.Port())},
                 {"ReportIntakePath", intake.Path()},
                 {"AnalyticsHost", pixel.Host()},
                 {"PackageVerificationKey", Standins::StandinPackageVerificationKey()}});
            setupManifestUrl = content1.BaseUrl() +
                               packages.Publish(setupTree, kSetupPackageName, folder + "/content", locations, "setup");
            setupRecord = {setupManifestUrl, "", "", std::to_string(newerBuild)};
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "standin_platform: %s\n", failure.what());
        return 1;
    }
    patch.SetRecord("VCVR", "Mac", setupRecord);
    patch.SetRecord("Agnt", "Mac", agentRecord);

    {
        const std::string temporary = folder + "/platform.env.tmp";
        std::ofstream env(temporary);
        const std::pair<const char*, std::string> values[] = {
            {"PATCH_URL", patch.Url()},
            {"PATCH_PORT", std::to_string(patch.Port())},
            {"CONTENT_URL_1", content1.BaseUrl()},
            {"CONTENT_URL_2", content2.BaseUrl()},
            {"CONTENT_DEAD_URL", dead},
            {"INTAKE_PORT", std::to_string(intake.Port())},
            {"INTAKE_PATH", intake.Path()},
            {"PIXEL_HOST", pixel.Host()},
            {"PACKAGE_VERIFICATION_KEY", Standins::StandinPackageVerificationKey()},
            {"SETUP_BUILD", setupRecord[3]},
            {"SETUP_MANIFEST_URL", setupManifestUrl},
            {"AGENT_BUILD", std::to_string(options.agentBuild)},
            {"AGENT_MANIFEST_URL", agentManifestUrl},
            {"SETUP_RECORD", Joined(setupRecord)},
            {"AGENT_RECORD", Joined(agentRecord)},
            {"GAME_DIR", gameDir},
            {"AGENT_PAYLOAD", payload},
            {"AGENT_REQUESTS", agentRecords + "/Agent.requests"},
            {"AGENT_RUNS", agentRecords + "/Agent.runs"},
            {"AGENT_PID_FILE", agentRecords + "/Agent.pid"},
            {"CLIENT_APP", client.path},
            {"CLIENT_RUNS", client.recordFile},
        };
        for (const auto& [name, value] : values) env << name << '=' << Quoted(value) << '\n';
        env.close();
        fs::rename(temporary, folder + "/platform.env", error);  // whole or not at all
    }
    std::printf("local platform ready in %s\n", folder.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    WriteRequests(logs + "/patch.log", patch.Requests());
    WriteRequests(logs + "/content-1.log", content1.Requests());
    WriteRequests(logs + "/content-2.log", content2.Requests());
    CopyIfThere(agentRecords + "/Agent.requests", logs + "/agent-requests.log");
    CopyIfThere(agentRecords + "/Agent.runs", logs + "/agent-runs.log");
    CopyIfThere(client.recordFile, logs + "/client-runs.log");
    patch.Stop();
    content1.Stop();
    content2.Stop();
    intake.Refuse();
    return 0;
}
