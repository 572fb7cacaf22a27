// Agent::AnswerRecord: what the agent's answers to one operation (or to a
// message without one) showed across the runs of its message, where the
// runner's other counts end with the run. It bounds two loops that the
// agent can keep up for ever one run at a time: a 404 to every poll, which
// starts the operation over (a new request, another 404, ...), and another
// status without a 2xx to every poll, which finishes each run quietly. A
// 2xx answer to a poll whose body could be read shows that the agent knows
// the operation and clears both. Used on the "Policy Handler Thread" only.
#pragma once

#include <cstdint>

namespace Agent {

class AnswerRecord {
public:
    // A 404 that would start the message over: true while fewer than
    // `limit` restarts were taken since the last clear.
    bool TakeNotFoundRestart(int32_t limit);
    // A poll without a readable 2xx answer at `nowUs`: true once polls have gone
    // without one for `boundUs`, counted from the first of them.
    bool PollUnansweredFor(uint64_t nowUs, uint64_t boundUs);
    // A readable 2xx answer to a poll; also when the message gave up.
    void Clear();

private:
    int32_t m_notFoundRestarts = 0;
    bool m_failing = false;
    uint64_t m_failingSinceUs = 0;
};

}  // namespace Agent
