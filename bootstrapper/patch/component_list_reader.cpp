/*
 * Parses a whole XML document in one expat call and appends a record at each component end tag.
 * The callbacks share one ListState, local to the reading function: start tags empty the text
 * buffer, character data fills it, and end tags move it into the field that the element name
 * selects.
 */
#include "bootstrapper/patch/component_list_reader.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <memory>

namespace Bootstrapper {
namespace {

struct ListState {
    std::vector<VersionRecord>* out;
    std::string extra;
    std::vector<std::string> open;  // element names, innermost last
    std::string text;               // text of the innermost element so far
    FourCC program;
    FourCC component;
    std::string version;
};

void OnStart(void* data, const XML_Char* name, const XML_Char**) {
    auto* state = static_cast<ListState*>(data);
    // Codes and version are reset so that a component lacking one of them does not inherit it from
    // the component before.
    if (std::strcmp(name, "component") == 0) {
        state->program = FourCC();
        state->component = FourCC();
        state->version.clear();
    }
    state->open.emplace_back(name);
    state->text.clear();
}

void OnEnd(void* data, const XML_Char* name) {
    auto* state = static_cast<ListState*>(data);
    if (std::strcmp(name, "product") == 0) {
        state->program = FourCC(state->text);
    } else if (std::strcmp(name, "name") == 0) {
        state->component = FourCC(state->text);
    } else if (std::strcmp(name, "version") == 0) {
        state->version = state->text;
    }
    // The buffer is cleared at both tags, so text before a child element is lost to its parent:
    // "<version>1<b/>2</version>" gives "2".
    state->text.clear();
    // Runs after the product text is stored and before the record is built, so the record carries
    // "IR".
    if (state->program.Equals("IRV")) state->program = FourCC("IR");
    if (std::strcmp(name, "component") == 0) {
        state->out->emplace_back(state->program, state->component, state->extra, state->version);
    }
    if (!state->open.empty()) state->open.pop_back();
}

void OnText(void* data, const XML_Char* text, int length) {
    auto* state = static_cast<ListState*>(data);
    if (!state->open.empty()) state->text.append(text, static_cast<size_t>(length));
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

bool ReadComponentList(std::vector<VersionRecord>* out, const std::string& extra, const std::string& xml) {
    if (xml.size() > static_cast<size_t>(INT_MAX)) return false;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) return false;
    // A reset drops handlers and user data, so it has to come before they are set.
    XML_ParserReset(parser.get(), nullptr);
    ListState state{out, extra, {}, {}, {}, {}, {}};
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser.get(), OnText);
    const int length = static_cast<int>(xml.size());
    // The extra byte holds the terminator written below; expat is told of length bytes only.
    void* buffer = XML_GetBuffer(parser.get(), length + 1);
    if (buffer == nullptr) return false;
    std::memcpy(buffer, xml.data(), xml.size());
    static_cast<char*>(buffer)[length] = '\0';
    return XML_ParseBuffer(parser.get(), length, XML_TRUE) != XML_STATUS_ERROR;
}

}  // namespace Bootstrapper
