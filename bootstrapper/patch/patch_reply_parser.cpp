/*
 * Turns the reply body into answers by running expat over it with three callbacks that share one
 * ReplyState. OnStart matches a record against the pending questions and opens its answer slot,
 * OnText gathers characters into the current line, and EndLine, called at a line break or by
 * OnEnd, decides whether that line becomes the answer. The answers reach the caller only after the
 * whole body has parsed.
 */
#include "bootstrapper/patch/patch_reply_parser.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <list>
#include <memory>

namespace Bootstrapper {
namespace {

struct ReplyState {
    std::string program;
    std::list<VersionRecord> pending;
    PatchAnswers answers;
    std::string* answer = nullptr;  // the current record's answer text, if any
    std::string line;               // text of the current line so far
    bool answerDone = false;        // a non-blank line was taken

    void EndLine() {
        if (answer == nullptr || answerDone) return;
        // Spaces and tabs alone do not count: for the text "\n  1;2\n3" the empty line is dropped,
        // "  1;2" is taken with its indent and "3" is ignored.
        if (line.find_first_not_of(" \t") != std::string::npos) {
            *answer = line;
            answerDone = true;
        }
        line.clear();
    }
};

void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* state = static_cast<ReplyState*>(data);
    if (std::strcmp(name, "record") != 0) return;
    for (int i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
        const char* key = attributes[i];
        const char* value = attributes[i + 1];
        if (std::strcmp(key, "program") == 0) {
            state->program = value;
        } else if (std::strcmp(key, "component") == 0 && !state->program.empty()) {
            for (auto it = state->pending.begin(); it != state->pending.end(); ++it) {
                if (it->program.Text() == state->program && it->component.Text() == value) {
                    // Map references survive later insertions, so EndLine can still write through
                    // this one. Questions with equal codes share the entry whatever their version
                    // texts, and the clear keeps a second, blank record from leaving the first
                    // one's text behind.
                    std::string& slot = state->answers[*it];
                    slot.clear();
                    state->answer = &slot;
                    state->line.clear();
                    state->answerDone = false;
                    state->pending.erase(it);  // each question is answered once
                    break;
                }
            }
        }
    }
}

void OnEnd(void* data, const XML_Char* name) {
    auto* state = static_cast<ReplyState*>(data);
    if (std::strcmp(name, "record") != 0) return;
    // The last line may have no break after it, so it is taken here, before the slot pointer is
    // reset.
    state->EndLine();
    // Without this, a later record that has only a component would be matched under the previous
    // record's program.
    state->program.clear();
    state->answer = nullptr;
}

void OnText(void* data, const XML_Char* text, int length) {
    auto* state = static_cast<ReplyState*>(data);
    if (state->answer == nullptr || state->answerDone) return;
    for (int i = 0; i < length && !state->answerDone; ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            state->EndLine();
        } else {
            state->line += text[i];
        }
    }
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

bool ParsePatchReply(const std::string& body, const std::vector<VersionRecord>& questions,
                     PatchAnswers* answers) {
    answers->clear();
    if (body.size() > static_cast<size_t>(INT_MAX)) return false;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) return false;
    XML_ParserReset(parser.get(), nullptr);
    ReplyState state;
    state.pending.assign(questions.begin(), questions.end());
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser.get(), OnText);
    const int length = static_cast<int>(body.size());
    void* buffer = XML_GetBuffer(parser.get(), length + 1);
    if (buffer == nullptr) return false;
    std::memcpy(buffer, body.data(), body.size());
    static_cast<char*>(buffer)[length] = '\0';
    // XML_TRUE marks the final piece, so a document cut short is an error too. Answers gathered
    // before an error stay in the local state and are dropped with it.
    if (XML_ParseBuffer(parser.get(), length, XML_TRUE) == XML_STATUS_ERROR) return false;
    *answers = std::move(state.answers);
    return true;
}

}  // namespace Bootstrapper
