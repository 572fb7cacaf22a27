/*
 * Keeps one message table per component tag in a process-wide map and answers message requests
 * from it. LoadErrorTables fills the map and asks the installed source for the language at that
 * moment, so a source set later has no effect until the next load. A message is found by tag and
 * number, copied, and then filled with the details. An agent number without a text falls back to
 * the bootstrapper table.
 */
#include "bootstrapper/errors/error_tables.h"

#include <map>
#include <memory>

#include "bootstrapper/locale/locale_code.h"
#include "bootstrapper/errors/message_table.h"
#include "bootstrapper/errors/message_table_data.h"
#include "bootstrapper/errors/placeholders.h"

namespace Bootstrapper {

namespace {

struct RegistryEntry {
    const char* tag;  // null ends the list
    const unsigned char* data;
    // A pointer, because the size is only declared extern here: its address is a constant this
    // list can hold, and the value is read when the tables are loaded.
    const size_t* size;
};

const RegistryEntry kRegistry[] = {
    {"AGT", kAgtMessageTable, &kAgtMessageTableSize},
    {"BTS", kBtsMessageTable, &kBtsMessageTableSize},
    {nullptr, nullptr, nullptr},
};

constexpr int32_t kUnknownAgentErrorMessage = 1001;

LocalizationLocaleSource& LocaleSource() {
    // Allocated once and never deleted, so it stays usable while other static objects are
    // destroyed at exit. The next two accessors work the same way.
    static LocalizationLocaleSource* source = new LocalizationLocaleSource;
    return *source;
}

std::map<std::string, std::unique_ptr<MessageTable>>& Tables() {
    static auto* tables = new std::map<std::string, std::unique_ptr<MessageTable>>;
    return *tables;
}

std::string& TablesLocale() {
    static std::string* locale = new std::string("enUS");
    return *locale;
}

std::string Message(const char* tag, int32_t number, const ErrorDetails& details, bool* found) {
    *found = false;
    const MessageTable* table = GetErrorTable(tag);
    if (table == nullptr) return std::string();
    const char* text = table->GetText(static_cast<uint32_t>(number));
    if (text == nullptr) return std::string();
    *found = true;
    // The table's bytes are read-only, so the placeholders are replaced in a copy.
    std::string out(text);
    SubstitutePlaceholders(out, details);
    return out;
}

}  // namespace

void SetLocalizationLocaleSource(LocalizationLocaleSource source) { LocaleSource() = std::move(source); }

void LoadErrorTables() {
    std::string locale = LocaleSource() ? LocaleSource()() : std::string();
    if (!IsLocaleCode(locale)) locale = "enUS";
    // This is the language asked for; a table that lacks it stays on enUS without changing this
    // value.
    TablesLocale() = locale;
    // Destroys the old table objects, so a pointer taken earlier from GetErrorTable must not be
    // used after a reload.
    FreeErrorTables();
    for (const RegistryEntry* e = kRegistry; e->tag != nullptr; ++e) {
        auto table = std::make_unique<MessageTable>(e->data, *e->size);
        table->SelectLocale(locale.c_str());
        Tables()[e->tag] = std::move(table);
    }
}

void FreeErrorTables() { Tables().clear(); }

const MessageTable* GetErrorTable(const std::string& tag) {
    auto it = Tables().find(tag);
    return it == Tables().end() ? nullptr : it->second.get();
}

std::string GetErrorTablesLocale() { return TablesLocale(); }

std::string GetBootstrapperErrorMessage(int32_t number, const ErrorDetails& details) {
    bool found = false;
    return Message("BTS", number, details, &found);
}

std::string GetAgentErrorMessage(int32_t number, const ErrorDetails& details) {
    // Tested first, so that a missing agent table gives an empty text and not the fallback
    // message.
    if (GetErrorTable("AGT") == nullptr) return std::string();
    bool found = false;
    std::string text = Message("AGT", number, details, &found);
    if (found) return text;
    return GetBootstrapperErrorMessage(kUnknownAgentErrorMessage, {{"error_code", std::to_string(number)}});
}

}  // namespace Bootstrapper
