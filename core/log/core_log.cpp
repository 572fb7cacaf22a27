/*
 * Writes formatted and raw log records to files kept in a fixed table of slots, with settings per
 * channel. The first Lock makes the state and starts the log; a write then finds or opens the
 * file's slot, adds a time prefix and notes the tick. Those ticks let a sweep, run by the flush
 * thread or on request, close files open or idle too long, and a later write opens them again. A
 * recursive mutex guards slots and channels, while atomics publish the state pointer and status.
 * Shutdown joins the flush thread, closes the files and empties the state.
 */
#include "core/log/core_log.h"

#include "core/using/core_init.h"
#include "core/file/file_api.h"
#include "core/string/format.h"
#include "core/lock/mutex.h"
#include "core/file/path.h"
#include "core/file/program_paths.h"
#include "core/string/string.h"
#include "core/thread/thread.h"
#include "core/using/using.h"
#include "platform/system_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <vector>

namespace Valdrex {
namespace Log {

namespace {

constexpr size_t kPathCapacity = 1024;
constexpr size_t kMachineNameBytes = 256;
constexpr const char* kRule = "#-----------------------------------------------------------\n";

// A zero or empty field takes channel 0's value.
struct Channel {
    std::string mode;
    HeaderFunction startHeader = nullptr;
    HeaderFunction dayHeader = nullptr;
    uint8_t disabled = 0;
    uint8_t noTimestamp = 0;
    uint32_t maxOpenTime = 0;
    uint32_t idleTime = 0;
    std::string directory;
};

// A closed slot keeps its name and `headerWritten`, so opening the same file again does not repeat
// the start header.
struct Slot {
    bool used = false;
    std::string fileName;
    std::string resolvedPath;
    FILE* file = nullptr;
    int channel = 0;
    uint64_t openTick = 0;
    uint64_t lastWriteTick = 0;
    bool headerWritten = false;
    bool rawMode = false;
};

enum Status : int32_t { kNotStarted = 0, kRunning = 1, kShutDown = -1 };

struct State {
    // Recursive, so that a caller may hold Lock around a Printf, which takes the mutex a second
    // time on the same thread.
    Lock::RMutex mutex;
    Time::Timestamp startTime = 0;
    Slot slots[kSlotCount];
    std::vector<Channel> channels;
    uint32_t channelCount = 0;  // entries of the channel table, kept with its size
    Thread::ThreadHandle* flushThread = nullptr;
    uint64_t lastSweepTick = 0;
};

// Made once under g_setupMutex by the first caller, however many threads
// log at once. After Shutdown the record stays (emptied), so a caller that
// raced the shutdown never touches freed memory.
std::mutex g_setupMutex;
std::atomic<State*> g_state{nullptr};
std::atomic<int32_t> g_status{kNotStarted};
std::atomic<TextCallback> g_textCallback{nullptr};
Clock g_clock;

uint64_t Tick() { return g_clock.tickMs != nullptr ? g_clock.tickMs() : Time::NowMilliseconds(); }
Time::Timestamp Now() { return g_clock.now != nullptr ? g_clock.now() : Time::Now(); }

std::string MachineName() {
    std::string name = Platform::MachineName();
    if (name.empty()) name = "<unknown>";
    if (name.size() >= kMachineNameBytes) name.resize(kMachineNameBytes - 1);
    return name;
}

// The fraction of a second in units of 100 microseconds.
int Fraction(const Time::CalendarTime& t) { return t.nanosecond / 100000; }

int32_t FlushThreadMain(void*);

// The pointer is read before the status, so a call racing with the first Start may get null
// although the log is running; Start settles that under the setup mutex.
State* RunningState() {
    State* state = g_state.load(std::memory_order_acquire);
    return g_status.load(std::memory_order_acquire) == kRunning ? state : nullptr;
}

// Channel 0 to 4 as the table is first made; later entries start zeroed.
void FillDefaults(std::vector<Channel>& channels) {
    Channel& base = channels[0];
    base.mode = "a";
    base.startHeader = &StandardStartHeader;
    base.dayHeader = &StandardDayHeader;
    base.maxOpenTime = kDefaultMaxOpenTimeMs;
    base.idleTime = kDefaultIdleTimeMs;
    char directory[kPathCapacity];
    if (App::GetProgramDirectory(directory, sizeof directory)) {
        File::NormalizeSeparators(directory, directory, sizeof directory);
        base.directory = directory;
    }
    // Copies, not links: a value copied here counts as the channel's own. Setting channel 0's mode
    // to "w" later leaves channels 1 to 4 at "a", while channel 5 follows it.
    channels[1] = base;
    // A 0 would mean channel 0's limit, so 1 ms is the shortest there is: a sweep closes the file
    // once it has been open for longer than that.
    channels[1].maxOpenTime = 1;
    channels[2] = channels[1];
    channels[3] = base;
    channels[3].disabled = 1;
    channels[4] = base;
}

void EnsureChannel(State* state, int channel) {
    if (static_cast<uint32_t>(channel) < state->channelCount) return;
    const bool first = state->channelCount == 0;
    // Channel 3 gives 6 entries, channel 9 gives 10. Growing may move the entries, so a reference
    // from Entry must not be kept across a call with a higher channel.
    state->channels.resize(std::max<size_t>(6, static_cast<size_t>(channel) + 1));
    state->channelCount = static_cast<uint32_t>(state->channels.size());
    if (first) FillDefaults(state->channels);
}

const Channel& Entry(State* state, int channel) {
    EnsureChannel(state, channel);
    return state->channels[channel];
}

const std::string& EffectiveMode(State* state, int channel) {
    const Channel& own = Entry(state, channel);
    return own.mode.empty() ? state->channels[0].mode : own.mode;
}

uint32_t EffectiveMaxOpen(State* state, int channel) {
    const Channel& own = Entry(state, channel);
    return own.maxOpenTime != 0 ? own.maxOpenTime : state->channels[0].maxOpenTime;
}

uint32_t EffectiveIdle(State* state, int channel) {
    const Channel& own = Entry(state, channel);
    return own.idleTime != 0 ? own.idleTime : state->channels[0].idleTime;
}

// Null means channel 0's header, so storing null for a channel does not silence its headers while
// channel 0 has one.
HeaderFunction EffectiveStartHeader(State* state, int channel) {
    const Channel& own = Entry(state, channel);
    return own.startHeader != nullptr ? own.startHeader : state->channels[0].startHeader;
}

HeaderFunction EffectiveDayHeader(State* state, int channel) {
    const Channel& own = Entry(state, channel);
    return own.dayHeader != nullptr ? own.dayHeader : state->channels[0].dayHeader;
}

// Channel 0's flag switches off every channel; a 0 in a channel's own entry cannot switch it on
// again. NoTimestamp combines its flags in the same way.
bool Disabled(State* state, int channel) {
    return Entry(state, channel).disabled != 0 || state->channels[0].disabled != 0;
}

bool NoTimestamp(State* state, int channel) {
    const Channel& own = Entry(state, channel);
    return own.noTimestamp != 0 ? true : state->channels[0].noTimestamp != 0;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

// The file part with its patterns expanded from the start time: %% is a
// percent sign, %Y "yymmdd", %T "yymmdd-hhmmss"; any other pair is dropped.
// Expansion stops 20 bytes before the end of the path buffer.
void AppendExpanded(std::string& path, const char* file, Time::Timestamp startTime) {
    const Time::CalendarTime t = Time::ToCalendar(startTime);
    // The limit covers the whole path, since `path` already holds the directory.
    const size_t limit = kPathCapacity - 20;
    char piece[32];
    for (const char* c = file; *c != '\0' && path.size() < limit; ++c) {
        if (*c != '%') {
            path += *c;
            continue;
        }
        const char kind = c[1];
        // A single percent sign at the end is dropped. Stopping here keeps the two increments of
        // `c` from stepping past the terminator.
        if (kind == '\0') break;
        ++c;
        if (kind == '%') {
            path += '%';
        } else if (kind == 'Y') {
            // Two digits each, zero padded: year 2024 gives 24 and month 3 gives 03.
            std::snprintf(piece, sizeof piece, "%02d%02d%02d", t.year % 100, t.month, t.day);
            path += piece;
        } else if (kind == 'T') {
            std::snprintf(piece, sizeof piece, "%02d%02d%02d-%02d%02d%02d", t.year % 100, t.month, t.day, t.hour,
                          t.minute, t.second);
            path += piece;
        }
    }
    // A pattern begun just below the limit can overshoot it: at 1003 characters %T adds 13, and
    // the 1016 are cut back to 1004.
    if (path.size() > limit) path.resize(limit);
}

// Resolves a file name against the channel's directory and creates the
// directories it lies in.
std::string ResolvePath(State* state, int channel, const char* fileName) {
    char name[kPathCapacity];
    File::NormalizeSeparators(fileName, name, sizeof name);
    std::string directoryPart;
    const char* filePart = name;
    if (const char* slash = std::strrchr(name, '/')) {
        // "net/peer.log" splits into "net" and "peer.log". "/app.log" leaves an empty directory
        // part just as "app.log" does, which is why the tests below also look at name[0].
        directoryPart.assign(name, static_cast<size_t>(slash - name));
        filePart = slash + 1;
    }

    std::string base;
    if (!IsAbsolutePath(directoryPart) && !(directoryPart.empty() && name[0] == '/')) {
        const std::string& own = Entry(state, channel).directory;
        const std::string& root = state->channels[0].directory;
        if (own.empty()) {
            base = root;
        } else if (IsAbsolutePath(own) || !IsAbsolutePath(root)) {
            // An absolute directory stands alone. So does a relative one when channel 0's is not
            // absolute either: two relative directories are not joined.
            base = own;
        } else {
            // With "/srv/logs" on channel 0 and "net" here, the base is "/srv/logs/net".
            char joined[kPathCapacity];
            File::Join(joined, sizeof joined, root.c_str(), own.c_str());
            base = joined;
        }
    }
    if (name[0] == '/' && directoryPart.empty()) directoryPart = "/";  // a file right under the root

    char path[kPathCapacity];
    if (base.empty()) {
        String::Copy(path, directoryPart.c_str(), sizeof path);
    } else {
        File::Join(path, sizeof path, base.c_str(), directoryPart.c_str());
    }
    std::string resolved = path;
    if (!resolved.empty()) {
        // AppendExpanded adds the file part directly to this string, so the separator must be
        // there already. With no directory at all the path stays relative to the working
        // directory.
        if (resolved.back() != '/') resolved += '/';
        // The directories must exist before OpenSlot calls fopen, which makes none.
        File::CreateDirectory(resolved.c_str(), true, false);
    }
    // Using the start time rather than the current time gives a file reopened after midnight the
    // same name as before.
    AppendExpanded(resolved, filePart, state->startTime);
    File::NormalizeSeparators(resolved.c_str(), path, sizeof path);
    return path;
}

void CloseSlot(Slot& slot) {
    if (slot.file != nullptr) {
        std::fclose(slot.file);
        slot.file = nullptr;
    }
}

void WriteHeader(FILE* file, HeaderFunction header) {
    if (header == nullptr) return;
    const std::string text = header();
    std::fwrite(text.data(), 1, text.size(), file);
}

// Chooses the slot: the one already holding the name; else one never used;
// else the closed one written longest ago; else the open one written
// longest ago, closed first.
Slot& ChooseSlot(State* state, const char* fileName) {
    // Names are compared as given, before they are resolved, and the channel plays no part:
    // "a.log" and "./a.log" take two slots, while two channels naming "a.log" share one.
    for (Slot& slot : state->slots) {
        if (slot.used && slot.fileName == fileName) return slot;
    }
    for (Slot& slot : state->slots) {
        if (!slot.used) return slot;
    }
    Slot* oldest = nullptr;
    for (Slot& slot : state->slots) {
        // The strict comparison keeps the lowest slot when ticks are equal.
        if (slot.file == nullptr && (oldest == nullptr || slot.lastWriteTick < oldest->lastWriteTick)) oldest = &slot;
    }
    if (oldest != nullptr) return *oldest;
    // Reached only when every slot holds an open file, so `oldest` is still null here.
    for (Slot& slot : state->slots) {
        if (oldest == nullptr || slot.lastWriteTick < oldest->lastWriteTick) oldest = &slot;
    }
    CloseSlot(*oldest);
    return *oldest;
}

// The slot with its file open for `raw` or formatted writes; null when the
// file cannot be opened.
Slot* OpenSlot(State* state, int channel, const char* fileName, bool raw) {
    if (fileName == nullptr) return nullptr;
    Slot& slot = ChooseSlot(state, fileName);
    if (slot.file != nullptr) {
        // Raw and formatted writes to one file may need different fopen modes, so a change of kind
        // closes the file and opens it again below.
        if (slot.rawMode == raw) return &slot;
        CloseSlot(slot);
    }
    if (!slot.used || slot.fileName != fileName) {
        // A different file: it gets its own start header.
        slot.fileName = fileName;
        // A file that lost its slot to another one therefore gets the start header again when it
        // returns.
        slot.headerWritten = false;
    }
    slot.used = true;
    slot.rawMode = raw;
    // Resolved at each opening, so a changed channel directory takes effect when the file is next
    // opened, not while it is open.
    slot.resolvedPath = ResolvePath(state, channel, fileName);
    slot.openTick = slot.lastWriteTick = Tick();
    // The channel that opens the file decides its sweep limits, even if other channels write to it
    // later.
    slot.channel = channel;

    const std::string mode = raw ? "ab" : EffectiveMode(state, channel);
    const bool append = !mode.empty() && mode[0] == 'a';
    struct stat info;
    // Must be asked before fopen, which creates a missing file. For a mode that does not append,
    // the answer is not needed and stays false.
    const bool existed = append && stat(slot.resolvedPath.c_str(), &info) == 0;
    // Created with 0666 less the inherited file-creation mask.
    slot.file = std::fopen(slot.resolvedPath.c_str(), mode.c_str());
    // `headerWritten` is left as it was, so a new file whose first opening fails still gets its
    // start header once one succeeds.
    if (slot.file == nullptr) return nullptr;
    // The first opening writes the start header. A later one writes the day header if the file was
    // missing or the mode does not append, and nothing if it appends to an existing file.
    if (!slot.headerWritten) {
        WriteHeader(slot.file, EffectiveStartHeader(state, channel));
        slot.headerWritten = true;
    } else if (!existed || !append) {
        WriteHeader(slot.file, EffectiveDayHeader(state, channel));
    }
    return &slot;
}

void WritePrefix(FILE* file) {
    const Time::CalendarTime t = Time::ToCalendar(Now());
    // The fraction has four digits: 12345678 ns is 123 units and prints as .0123, so the zero
    // padding is part of the value.
    std::fprintf(file, "%02d:%02d:%02d.%04d ", t.hour, t.minute, t.second, Fraction(t));
}

// The caller holds the state mutex. Closed files keep their slots.
void SweepLocked(State* state, bool force) {
    const uint64_t now = Tick();
    for (Slot& slot : state->slots) {
        if (slot.file == nullptr) continue;
        // A file open for exactly its limit stays open. The open time counts from the opening
        // however often the file is written; the idle time restarts with each write. `force` is
        // tested first, so a forced sweep reads no limits.
        if (force || now - slot.openTick > EffectiveMaxOpen(state, slot.channel) ||
            now - slot.lastWriteTick > EffectiveIdle(state, slot.channel)) {
            CloseSlot(slot);
        }
    }
}

bool ValidChannel(int channel) { return channel >= 0 && channel <= kMaxChannel; }

// Makes the state and starts the log; exactly once however many threads
// arrive together. False once the log is shut down.
State* Start() {
    if (State* state = RunningState()) return state;
    std::lock_guard<std::mutex> hold(g_setupMutex);
    const int32_t status = g_status.load(std::memory_order_acquire);
    if (status == kShutDown) return nullptr;
    // Another thread may have started the log between the check without the mutex and this one.
    if (status == kRunning) return g_state.load(std::memory_order_acquire);
    State* state = g_state.load(std::memory_order_acquire);
    // A state left behind by an earlier Stop is used again.
    if (state == nullptr) {
        state = new State;
        g_state.store(state, std::memory_order_release);
    }
    state->startTime = Now();
    state->lastSweepTick = Tick();
    // Stored after the fields above, so a thread that sees kRunning also sees the start time and
    // sweep tick.
    g_status.store(kRunning, std::memory_order_release);
    Using::SetShutdownCallback(CoreInit::kLog, &Shutdown);
    if (g_clock.startFlushThread) {
        // Created after kRunning is stored, since FlushThreadMain ends on any other status. The
        // setup mutex is still held, so a Stop that follows finds the finished handle.
        Thread::Create(&FlushThreadMain, nullptr, &state->flushThread, nullptr, false, kFlushThreadStackBytes);
    }
    return state;
}

int32_t FlushThreadMain(void*) {
    // The status is looked at once per sleep, so the join in Stop can take about kFlushCheckMs.
    while (g_status.load(std::memory_order_acquire) == kRunning) {
        if (g_clock.sleepMs != nullptr) {
            g_clock.sleepMs(kFlushCheckMs);
        } else {
            Thread::Sleep(kFlushCheckMs);
        }
        FlushTurn();
    }
    return 0;
}

// Ends a running log: the flush thread first, then every file. The setup
// mutex is not held while joining, since a flush turn may be about to
// take it.
void Stop(int32_t finalStatus) {
    State* state = nullptr;
    Thread::ThreadHandle* flushThread = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_setupMutex);
        state = g_state.load(std::memory_order_acquire);
        // The exchange lets one caller alone go on to the cleanup, and it ends the flush loop
        // before the join. The final status is stored even if the log never ran, so a later Start
        // is refused after kShutDown.
        const bool wasRunning = g_status.exchange(finalStatus) == kRunning;
        if (state == nullptr || !wasRunning) return;
        std::swap(flushThread, state->flushThread);
    }
    if (flushThread != nullptr) {
        Thread::Join(flushThread);
        Thread::Release(flushThread);
    }
    // A writer already holding the mutex finishes first; one that gets it afterwards sees the new
    // status in Lock and backs out.
    Lock::AutoLock lock(state->mutex);
    SweepLocked(state, true);
    // The sweep has to come first: assigning an empty Slot overwrites the FILE pointer without
    // closing it.
    for (Slot& slot : state->slots) slot = Slot();
    state->channels.clear();
    state->channelCount = 0;
}

__attribute__((format(printf, 4, 0)))
void FormatAndWrite(State* state, int channel, const char* fileName, const char* format, va_list args) {
    // This channel opens no file and adds no timestamp; without a callback the record is dropped.
    if (channel == kTextCallbackChannel) {
        // Loaded once, so a concurrent SetTextCallback(nullptr) cannot clear the pointer between
        // the test and the call.
        if (TextCallback callback = g_textCallback.load()) {
            char text[1024];
            String::VPrintf(text, sizeof text, format, args);
            callback(fileName, text);
        }
        return;
    }
    Slot* slot = OpenSlot(state, channel, fileName, false);
    if (slot == nullptr) return;
    if (!NoTimestamp(state, channel)) WritePrefix(slot->file);
    std::vfprintf(slot->file, format, args);
    slot->lastWriteTick = Tick();
}

}  // namespace

// Starts the log if it has not run yet. True means that the mutex is held and the channel has an
// entry, and the same thread must call Unlock; false leaves nothing held.
bool Lock(int channel) {
    if (!ValidChannel(channel)) return false;
    State* state = Start();
    if (state == nullptr) return false;
    state->mutex.lock();
    // Stop may have changed the status while this thread waited for the mutex.
    if (g_status.load(std::memory_order_acquire) != kRunning) {
        state->mutex.unlock();
        return false;
    }
    EnsureChannel(state, channel);
    return true;
}

// Goes by the pointer and not by the status, so a thread that locked before Stop changed the
// status still releases the mutex.
void Unlock() {
    if (State* state = g_state.load(std::memory_order_acquire)) state->mutex.unlock();
}

void Printf(int channel, const char* fileName, const char* format, ...) {
    if (!Lock(channel)) return;
    State* state = g_state.load(std::memory_order_acquire);
    if (!Disabled(state, channel)) {
        va_list args;
        va_start(args, format);
        FormatAndWrite(state, channel, fileName, format, args);
        va_end(args);
    }
    Unlock();
}

// Takes no lock and does not test Disabled as Printf does. It touches slots and channels, so the
// caller must hold Lock.
void VPrintf(int channel, const char* fileName, const char* format, va_list args) {
    State* state = RunningState();
    if (state == nullptr || !ValidChannel(channel)) return;
    FormatAndWrite(state, channel, fileName, format, args);
}

void PrintfUnlocked(int channel, const char* fileName, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintf(channel, fileName, format, args);
    va_end(args);
}

void Write(int channel, const char* fileName, const void* bytes, size_t length) {
    // Raw bytes have no route to the text callback, so its channel is turned away before anything
    // is locked.
    if (channel == kTextCallbackChannel || !Lock(channel)) return;
    State* state = g_state.load(std::memory_order_acquire);
    if (!Disabled(state, channel)) {
        if (Slot* slot = OpenSlot(state, channel, fileName, true)) {
            if (!NoTimestamp(state, channel)) WritePrefix(slot->file);
            // With null or no bytes the file is still opened and the timestamp still written.
            if (bytes != nullptr && length > 0) std::fwrite(bytes, 1, length, slot->file);
            slot->lastWriteTick = Tick();
        }
    }
    Unlock();
}

bool SetChannelOption(int channel, ChannelOption option, const char* text) {
    if (option != kOptionMode && option != kOptionDirectory) return false;
    if (!Lock(channel)) return false;
    // Lock has made the entry, so the index is in range.
    Channel& entry = g_state.load()->channels[channel];
    if (option == kOptionMode) {
        // An empty mode brings back channel 0's mode; an empty directory does the same for the
        // directory.
        entry.mode = text != nullptr ? text : "";
    } else if (text == nullptr) {
        entry.directory.clear();
    } else {
        char normalised[kPathCapacity];
        File::NormalizeSeparators(text, normalised, sizeof normalised);
        entry.directory = normalised;
    }
    Unlock();
    return true;
}

bool SetChannelOption(int channel, ChannelOption option, HeaderFunction function) {
    if (option != kOptionStartHeader && option != kOptionDayHeader) return false;
    if (!Lock(channel)) return false;
    Channel& entry = g_state.load()->channels[channel];
    (option == kOptionStartHeader ? entry.startHeader : entry.dayHeader) = function;
    Unlock();
    return true;
}

bool SetChannelOption(int channel, ChannelOption option, uint32_t number) {
    // The range test needs the numeric options to stay next to each other in the enum; the default
    // case below takes kOptionIdleTime.
    if (option < kOptionDisabled || option > kOptionIdleTime) return false;
    if (!Lock(channel)) return false;
    Channel& entry = g_state.load()->channels[channel];
    switch (option) {
        case kOptionDisabled: entry.disabled = number != 0; break;
        case kOptionNoTimestamp: entry.noTimestamp = number != 0; break;
        case kOptionMaxOpenTime: entry.maxOpenTime = number; break;
        default: entry.idleTime = number; break;
    }
    Unlock();
    return true;
}

namespace {
// Runs `read` under the lock; `fallback` when the log cannot be locked.
template <class T, class F>
T Read(int channel, T fallback, F read) {
    if (!Lock(channel)) return fallback;
    // The result is copied while the mutex is held, because the table may grow or be cleared after
    // Unlock.
    T value = read(g_state.load());
    Unlock();
    return value;
}
}  // namespace

std::string GetChannelMode(int channel) {
    return Read<std::string>(channel, "", [&](State* s) { return EffectiveMode(s, channel); });
}

std::string GetStartHeader(int channel) {
    return Read<std::string>(channel, "", [&](State* s) {
        HeaderFunction header = EffectiveStartHeader(s, channel);
        return header != nullptr ? header() : std::string();
    });
}

std::string GetDayHeader(int channel) {
    return Read<std::string>(channel, "", [&](State* s) {
        HeaderFunction header = EffectiveDayHeader(s, channel);
        return header != nullptr ? header() : std::string();
    });
}

uint32_t GetMaxOpenTime(int channel) {
    return Read<uint32_t>(channel, 0, [&](State* s) { return EffectiveMaxOpen(s, channel); });
}

uint32_t GetIdleTime(int channel) {
    return Read<uint32_t>(channel, 0, [&](State* s) { return EffectiveIdle(s, channel); });
}

std::string GetDirectory(int channel) {
    return Read<std::string>(channel, "", [&](State* s) {
        const std::string& own = Entry(s, channel).directory;
        return own.empty() ? s->channels[0].directory : own;
    });
}

bool IsChannelEnabled(int channel) {
    return Read<bool>(channel, false, [&](State* s) {
        const Channel& own = Entry(s, channel);
        return own.disabled != 0 ? false : s->channels[0].disabled == 0;
    });
}

bool IsTimestampEnabled(int channel) {
    return Read<bool>(channel, false, [&](State* s) { return !NoTimestamp(s, channel); });
}

int AllocateChannel() {
    if (!Lock(0)) return -1;
    State* state = g_state.load();
    // The new number is the table's size. Lock(0) has made at least 6 entries, so the first call
    // gives 6 and the next 7; if channel 20 was used before, the next is 21.
    const int channel = std::max(static_cast<int>(state->channelCount), 5);
    if (channel > kMaxChannel) {
        Unlock();
        return -1;
    }
    EnsureChannel(state, channel);
    Unlock();
    return channel;
}

void Sweep() {
    if (!Lock(0)) return;
    // `lastSweepTick` stays as it is, so a sweep on request does not put off the flush thread's
    // next one.
    SweepLocked(g_state.load(), false);
    Unlock();
}

// The next write to a closed file opens it again, so this is no end to logging.
void CloseAll() {
    if (!Lock(0)) return;
    SweepLocked(g_state.load(), true);
    Unlock();
}

void SetTextCallback(TextCallback callback) { g_textCallback.store(callback); }

// Must not be called on the flush thread, which it joins, nor while holding Lock: a flush turn may
// be waiting for that mutex, and the join would not return.
void Shutdown() { Stop(kShutDown); }

std::string StandardStartHeader() {
    State* state = g_state.load(std::memory_order_acquire);
    // The recorded start time makes a file first opened hours later show the same start; the
    // current time serves only before any state exists.
    const Time::CalendarTime t = Time::ToCalendar(state != nullptr ? state->startTime : Now());
    char text[1024];
    String::Printf(text, sizeof text, "\n%s# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n%s",
                   kRule, t.year, t.month, t.day, t.hour, t.minute, t.second, Fraction(t), MachineName().c_str(),
                   kRule);
    return text;
}

std::string StandardDayHeader() {
    const Time::CalendarTime t = Time::ToCalendar(Now());
    char text[1024];
    String::Printf(text, sizeof text, "\n%s# %04d-%02d-%02d\n# system: %s\n%s", kRule, t.year, t.month, t.day,
                   MachineName().c_str(), kRule);
    return text;
}

void ResetForTests(const Clock& clock) {
    Stop(kNotStarted);
    std::lock_guard<std::mutex> hold(g_setupMutex);
    g_status.store(kNotStarted);
    // Stop has joined the flush thread by now, so that thread no longer reads the clock being
    // replaced.
    g_clock = clock;
    g_textCallback.store(nullptr);
}

bool FlushTurn() {
    // RunningState instead of Start, so a late flush turn cannot start a stopped log again.
    State* state = RunningState();
    if (state == nullptr) return false;
    // Files can stay open beyond their limits until this interval has passed, since the flush
    // thread sweeps no earlier.
    if (Tick() - state->lastSweepTick < kSweepIntervalMs) return false;
    if (!Lock(0)) return false;
    SweepLocked(state, false);
    state->lastSweepTick = Tick();
    Unlock();
    return true;
}

int SlotOf(const char* fileName) {
    return Read<int>(0, -1, [&](State* s) {
        for (int i = 0; i < kSlotCount; ++i) {
            // A closed file still counts while it keeps its slot. A null or unknown name gives -1,
            // as does a log that cannot be locked.
            if (fileName != nullptr && s->slots[i].used && s->slots[i].fileName == fileName) return i;
        }
        return -1;
    });
}

bool IsSlotOpen(int slot) {
    if (slot < 0 || slot >= kSlotCount) return false;
    return Read<bool>(0, false, [&](State* s) { return s->slots[slot].file != nullptr; });
}

}  // namespace Log
}  // namespace Valdrex
