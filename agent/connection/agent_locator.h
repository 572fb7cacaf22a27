// Where the agent application lives and which port it listens on. Only a
// bundle that nobody but us and root can have planted or can change counts
// (platform/trusted_path.h), and a run as root reads the option file only
// when root alone can write it (platform/option_file.h). The agent is
// looked for, first hit wins: in the agent folder the program
// gave (where its update handler installs the agent, which options on the
// command line may have moved), in the option file beside the program
// ("agentdir=" or "hcydir="), beside the program under
// "Apps/Halcyra/Agent", then in the shared user-data folder under
// "Halcyra/Agent". Its port file is the application's name with ".dat" in
// the same folder, decimal text; 1119 when it is missing or empty.
#pragma once

#include <set>
#include <string>

namespace Agent {

constexpr int kDefaultAgentPort = 1119;

class AgentLocator {
public:
    // `programPath`: the bootstrapper's bundle (or its --processpath).
    explicit AgentLocator(std::string programPath) : m_programPath(std::move(programPath)) {}

    // The folder holding "Agent.app" that the program installs into; looked
    // at first. Empty: none.
    void SetAgentDirectory(std::string directory) { m_agentDirectory = std::move(directory); }

    // The agent application found from the option file; false (and `path`
    // cleared) without an option file, without either key, or when the
    // named folder does not exist (`path` then keeps it).
    bool LocateFromOptionFile(std::string& path) const;
    // True when an agent application was found; `path` holds it, or the last
    // place looked at when none was found.
    bool Locate(std::string& path) const;
    // The port named by the agent's port file.
    int ReadPort() const;

    // The value after `key` up to the end of its line; false when absent.
    static bool ReadOptionValue(const std::string& text, const char* key, std::string& value);

private:
    // An existing bundle that passes the trust rule; a refusal is logged.
    bool IsUsableAgent(const std::string& bundle) const;
    void Refused(const std::string& why) const;

    std::string m_programPath;
    std::string m_agentDirectory;
    mutable std::set<std::string> m_refusals;
};

}  // namespace Agent
