// Agent::AnswerRecord: what the agent's answers to one operation (or to a
// message without one) showed across the runs of its message, where the
// runner's other counts end with the run. It bounds the loops that the
// agent can keep up for ever one run at a time: a 404 to every poll, which
// starts the operation over (a new request, another 404, ...); a 404 to
// every other poll, which does the same between readable answers; and
// another status, or a 2xx that cannot be read, without a readable 2xx to
// every poll, which finishes each run quietly. A 2xx answer to a poll that
// could be read shows that the agent knows the operation and clears the
// running counts; the restarts in all and the note that an unreadable
// answer was logged go only when the message gives up. Used on the
// "Policy Handler Thread" only.
#pragma once

#include <cstdint>

namespace Agent {

class AnswerRecord {
public:
    // A 404 that would start the message over: true while fewer than
    // `limit` restarts were taken since the last readable answer.
    bool TakeNotFoundRestart(int32_t limit);
    // The same restart counted in all: true while fewer than `limit` were
    // taken since the message last gave up, whatever came between.
    bool TakeRestartInAll(int32_t limit);
    // A poll without a readable 2xx answer at `nowUs`: true once polls have gone
    // without one for `boundUs`, counted from the first of them.
    bool PollUnansweredFor(uint64_t nowUs, uint64_t boundUs);
    // True the first time only: an answer that could not be read is logged.
    bool FirstUnreadable();
    // A readable 2xx answer to a poll.
    void Answered();
    // The message gave up: everything goes.
    void Clear();

private:
    int32_t m_notFoundRestarts = 0;
    int32_t m_restartsInAll = 0;
    bool m_unreadableLogged = false;
    bool m_failing = false;
    uint64_t m_failingSinceUs = 0;
};

}  // namespace Agent
