/*
 * Counts and times the bad answers to a message across its runs. Asking changes the record: a Take
 * call that returns true has spent one restart, and the first failing poll fixes the start that
 * later ones are measured from.
 */
#include "agent/message/answer_record.h"

namespace Agent {

bool AnswerRecord::TakeNotFoundRestart(int32_t limit) {
    if (m_notFoundRestarts >= limit) return false;
    ++m_notFoundRestarts;
    return true;
}

bool AnswerRecord::TakeRestartInAll(int32_t limit) {
    if (m_restartsInAll >= limit) return false;
    ++m_restartsInAll;
    return true;
}

bool AnswerRecord::PollUnansweredFor(uint64_t nowUs, uint64_t boundUs) {
    if (!m_failing) {
        m_failing = true;
        m_failingSinceUs = nowUs;
    }
    // The first test keeps the unsigned subtraction from wrapping when the clock reads earlier
    // than the start. With a start at 5 s and a bound of 15 s, a poll at 20 s gives true.
    return nowUs >= m_failingSinceUs && nowUs - m_failingSinceUs >= boundUs;
}

bool AnswerRecord::FirstUnreadable() {
    if (m_unreadableLogged) return false;
    m_unreadableLogged = true;
    return true;
}

void AnswerRecord::Answered() {
    m_notFoundRestarts = 0;
    m_failing = false;
    m_failingSinceUs = 0;
}

void AnswerRecord::Clear() {
    Answered();
    m_restartsInAll = 0;
    m_unreadableLogged = false;
}

}  // namespace Agent
