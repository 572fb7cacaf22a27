// Agent::LocalRequestInfo: the client's answers to the agent's install
// form, and WriteFormAnswer, the body that carries them to the form's
// response_uri.
#pragma once

#include "agent/operation/operation_types.h"
#include "core/lock/ref_counted.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Agent {

struct InstallForm;

struct LocalRequestInfo : Valdrex::Lock::RefCounted {
    std::string gameDir;
    int32_t expansionLevel = 0;  // never written
    std::string primaryLanguage;
    std::string selectedLocaleAudio;
    std::string selectedLocale;
    std::string shortcut;  // "all" or "none"
    std::vector<std::string> languages;
    std::string authenticationKey;
    bool eulaAccepted = false;
    bool finalized = false;
    int32_t tomeKind = INSTALL_TYPE_TORRENT;
    std::string tomeValue;

    // Takes the form's own answers (nothing calls it).
    void FromInstallForm(const InstallForm& form);
};

// The answer object written with the JSON writer into `text` (emptied first).
void WriteFormAnswer(const LocalRequestInfo& answer, std::string& text);

}  // namespace Agent
