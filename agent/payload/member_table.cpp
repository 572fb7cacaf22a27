/*
 * Puts the findings of AnswerCheck into words, from the names that its Against calls collected.
 */
#include "agent/payload/member_table.h"

#include <algorithm>

namespace Agent {
namespace {

std::string Joined(const std::vector<std::string>& names, const char* quote) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + (quote + name + quote);
    return text;
}

}  // namespace

void AnswerCheck::Note(std::vector<std::string>& names, const std::string& name) {
    // Keeps a name once, even when several objects are checked against one table.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

bool AnswerCheck::Readable(std::string* unread) const {
    if (m_missing.empty() && m_wrong.empty()) return true;
    if (unread != nullptr) {
        std::string text;
        // With "state" missing and "size" of another kind the text is: no "state" member and
        // members of another kind (size).
        if (!m_missing.empty())
            text = "no " + Joined(m_missing, "\"") + (m_missing.size() == 1 ? " member" : " members");
        if (!m_wrong.empty())
            text += (text.empty() ? "" : " and ") + std::string("members of another kind (") + Joined(m_wrong, "") + ")";
        *unread = text;
    }
    return false;
}

}  // namespace Agent
