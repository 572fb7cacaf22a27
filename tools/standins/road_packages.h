// The packages of the local platform's road: the agent package (Agent.app
// around the fake agent, with its scenario) and the newer setup package (a
// copy of the program bundle with a raised build), each packed and signed
// by the built `vlq` tool with the stand-in package key, then written as a
// content-server package:
//
//     Standins::RoadPackages packages(folder + "/build", vlqProgram);
//     std::string tree = packages.AgentTree(4100, scenarioJson);
//     std::string manifest = packages.Publish(tree, "SetupOSX.vlq", contentRoot,
//                                             {server.BaseUrl()}, "agent");
//
// Every step throws std::runtime_error saying what failed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Standins {

class RoadPackages {
public:
    // `work`: a folder for the trees, keys and archives; `vlq`: the tool.
    RoadPackages(std::string work, std::string vlq);

    // <work>/agent: "Agent.app" (CFBundleVersion "2.0.0.<build>") around the
    // fake agent program, its copy in "Agent.<build>/Agent.app" (where the
    // setup reads the installed agent's build), and "Agent.scenario" beside
    // it. Answers the folder.
    std::string AgentTree(int32_t build, const std::string& scenario) const;
    // <work>/setup: a copy of `program` ("<name>.app") whose bundle versions
    // carry `build` as their fourth part and whose Info.plist has the given
    // string keys set (the settings that point at this platform). Answers
    // the folder.
    std::string SetupTree(const std::string& program, int32_t build,
                          const std::vector<std::pair<std::string, std::string>>& settings) const;

    // Packs `tree` into an archive, signs it, checks it with `vlq verify`
    // against the stand-in public key, and writes it as the one file
    // `packageName` (a relative path, "/" separated) of a content package
    // in `contentRoot` listing `locations`. Answers the manifest's name.
    // Without `checkContents` the archive is not read back against the
    // tree (for trees of hundreds of megabytes whose user compares them).
    std::string Publish(const std::string& tree, const std::string& packageName, const std::string& contentRoot,
                        const std::vector<std::string>& locations, const std::string& stem,
                        bool checkContents = true) const;

private:
    void Run(const std::vector<std::string>& argv) const;

    std::string m_work;
    std::string m_vlq;
};

// Sets the fourth part of the full-version keys ("CFBundleVersion",
// "ValdrexFileVersion") of an Info.plist text to `build`.
std::string WithBuild(const std::string& plist, int32_t build);

// Sets the string `key` of an Info.plist text to `value` (added at the end
// of the top dictionary when missing).
std::string WithString(const std::string& plist, const std::string& key, const std::string& value);

// Where the build put the vlq tool.
std::string VlqProgramPath();

}  // namespace Standins
