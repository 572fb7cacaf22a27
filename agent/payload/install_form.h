// Agent::InstallForm: the form the agent asks the client to fill before an
// install (member "form" of a 201 reply): install folder, authentication
// key, tome, languages and licence, each with its own error, and whether
// the agent considers the form final.
#pragma once

#include "core/lock/ref_counted.h"
#include "json/elements.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Agent {

struct InstallForm : Valdrex::Lock::RefCounted {
    struct GameDirInfo {
        uint32_t error = 0;
        uint32_t warning = 0;
        std::string defaultDir;
        std::string dirName;
        int64_t requiredSpace = 0;
        bool replaceInstall = false;
        std::string gameDir;
    };
    struct AuthenticationKeyInfo {
        std::vector<std::string> urls;
        std::string key;
        uint32_t error = 0;
    };
    struct TomeInfo {
        std::string tomePath;
        std::string tomeDir;
        std::string tomeTorrent;
        uint32_t error = 0;
    };
    struct LanguageInfo {
        std::vector<std::string> defaults;
        std::vector<std::string> list;
        std::vector<std::string> languages;
        uint32_t error = 0;
    };
    struct EulaInfo {
        std::string url;
        bool accepted = false;
        uint32_t error = 0;
    };

    GameDirInfo gameDirInfo;
    AuthenticationKeyInfo authenticationKeyInfo;
    TomeInfo tomeInfo;
    LanguageInfo languageInfo;
    EulaInfo eulaInfo;
    bool finalized = false;

    bool HasError() const;
};

// The member records in the order "eula", "tome_path", "game_dir",
// "language", "authentication_key"; false at the first member that is not
// an object or lacks a required key ("required_space", "list"), with the
// records read before it kept. `finalized` is read only when all succeeded.
bool ReadInstallForm(const json::Object& object, InstallForm& form);
// ReadInstallForm of the member `key`; false when it is absent or no object.
bool ReadInstallFormMember(const json::Object& object, const std::string& key, InstallForm& form);

}  // namespace Agent
