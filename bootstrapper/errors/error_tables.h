// The loaded error-message tables ("BTS" bootstrapper, "AGT" agent) and the
// localised, detail-filled messages of the error screen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bootstrapper/errors/bootstrapper_exception.h"

namespace Bootstrapper {

class MessageTable;

// Where the tables learn the selected UI language: the user interface
// installs its localisation's GetLocalizationLocale here. Without a source,
// or when it gives no four-letter code, "enUS" is used.
using LocalizationLocaleSource = std::function<std::string()>;
void SetLocalizationLocaleSource(LocalizationLocaleSource source);

// Makes a table object for every built-in table and selects the language
// in it. Loading again replaces the tables. Load and free while no other
// thread reads messages; the messages themselves take no lock.
void LoadErrorTables();
void FreeErrorTables();

// The loaded table of `tag` ("BTS", "AGT"), or null.
const MessageTable* GetErrorTable(const std::string& tag);

// The language code the tables were loaded with ("enUS" before loading).
std::string GetErrorTablesLocale();

// The current-language text of a bootstrapper number with the details
// filled in. Empty when no table is loaded or the number has no text.
std::string GetBootstrapperErrorMessage(int32_t number, const ErrorDetails& details);

// The text of an agent number with the details filled in. A number without
// a text gives bootstrapper message 1001 with "error_code" set to the agent
// number in decimal. Empty when no agent table is loaded.
std::string GetAgentErrorMessage(int32_t number, const ErrorDetails& details);

}  // namespace Bootstrapper
