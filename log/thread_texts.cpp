#include "log/thread_texts.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/thread/thread.h"
#include "core/time/time.h"

namespace hcy {
namespace log {

namespace {

// Plain arrays and flags only: a statement made while the thread is ending
// (after other thread-local objects were destroyed) still finds them.
struct ThreadTexts {
    char time[27];
    char threadId[65];
    bool hasThreadId;
    bool hasState;
    int32_t state;
};

thread_local ThreadTexts t_texts{};

// Writes `value` as exactly `width` decimal digits, zero padded on the left.
char* PutDigits(char* out, int64_t value, int width) {
    if (value < 0) value = 0;
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

}  // namespace

void WriteTimeText(int64_t timestamp, char (&out)[27]) {
    const Valdrex::Time::CalendarTime cal = Valdrex::Time::ToCalendar(timestamp);
    char* p = out;
    p = PutDigits(p, cal.year, 4);
    *p++ = '-';
    p = PutDigits(p, cal.month, 2);
    *p++ = '-';
    p = PutDigits(p, cal.day, 2);
    *p++ = ' ';
    p = PutDigits(p, cal.hour, 2);
    *p++ = ':';
    p = PutDigits(p, cal.minute, 2);
    *p++ = ':';
    p = PutDigits(p, cal.second, 2);
    *p++ = '.';
    p = PutDigits(p, cal.nanosecond / 1000, 6);
    *p = '\0';
}

const char* FormatTime() {
    WriteTimeText(Valdrex::Time::Now(), t_texts.time);
    return t_texts.time;
}

const char* FormatThreadId() {
    if (!t_texts.hasThreadId) {
        t_texts.threadId[0] = '\0';
        t_texts.hasThreadId = true;
    }
    // Makes sure the core thread module is set up for this thread.
    (void)Valdrex::Thread::Current();

    const pthread_t self = pthread_self();
    uintptr_t handle = 0;
    static_assert(sizeof(self) <= sizeof(handle), "thread handle wider than a pointer");
    std::memcpy(&handle, &self, sizeof(self));

    char text[sizeof(t_texts.threadId)];
    if (handle == 0) {
        std::strcpy(text, "{Not-any-thread}");
    } else {
        text[0] = '0';
        text[1] = 'x';
        const auto res = std::to_chars(text + 2, text + sizeof(text) - 1, handle, 16);
        *res.ptr = '\0';
    }
    const size_t length = std::min(std::strlen(text), sizeof(t_texts.threadId) - 1);
    std::memcpy(t_texts.threadId, text, length);
    t_texts.threadId[length] = '\0';
    return t_texts.threadId;
}

int32_t* CurrentThreadState() {
    if (!t_texts.hasState) {
        t_texts.state = 0;
        t_texts.hasState = true;
    }
    return &t_texts.state;
}

void ReleaseThreadTexts() {
    t_texts = ThreadTexts{};
}

}  // namespace log
}  // namespace hcy
