// The core library's own file log (separate from hcy::log): printf-style
// lines written to a numbered channel and a file name. Up to 16 files stay
// open at once; each line starts with the UTC time of day; a file gets the
// "System started at" block when the log first uses it; an unnamed flush
// thread closes files that are idle or have been open long. The first
// write starts the log; after Shutdown every call is ignored.
//
// Channels: 0 holds the defaults (append mode, 30 s open at most, closed
// after 15 s idle, files beside the application bundle); 1 and 2 close
// their files at the next sweep; 3 is disabled; 4 goes to the installed
// text callback instead of a file; higher channels take channel 0's values.
#pragma once

#include "core/time/time.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Valdrex {
namespace Log {

constexpr int kSlotCount = 16;
constexpr int kMaxChannel = 4095;  // higher channel numbers are refused
constexpr int kTextCallbackChannel = 4;
constexpr uint32_t kDefaultMaxOpenTimeMs = 30000;
constexpr uint32_t kDefaultIdleTimeMs = 15000;
constexpr uint32_t kFlushCheckMs = 100;
constexpr uint64_t kSweepIntervalMs = 5001;
constexpr size_t kFlushThreadStackBytes = 65536;

// Formatted write (the caller ends its lines). Nothing for a disabled
// channel, when channel 0 is disabled, or when the file cannot be opened.
void Printf(int channel, const char* fileName, const char* format, ...) __attribute__((format(printf, 3, 4)));
// As Printf without taking the lock; the caller holds it (Lock).
void VPrintf(int channel, const char* fileName, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// VPrintf without locking or checking `disabled`.
void PrintfUnlocked(int channel, const char* fileName, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Raw bytes (binary append); nothing for the text-callback channel.
void Write(int channel, const char* fileName, const void* bytes, size_t length);

// Starts the log on first use and takes its (recursive) lock; false after
// Shutdown or for a channel outside [0, kMaxChannel].
bool Lock(int channel);
void Unlock();

enum ChannelOption {
    kOptionMode = 0,         // text: fopen mode
    kOptionStartHeader = 1,  // HeaderFunction
    kOptionDayHeader = 2,    // HeaderFunction
    kOptionDisabled = 3,     // number (0/1)
    kOptionNoTimestamp = 4,  // number (0/1)
    kOptionMaxOpenTime = 5,  // number, ms
    kOptionIdleTime = 6,     // number, ms
    kOptionDirectory = 7,    // text (separators normalised); null clears it
};

// Header texts; unset (null) takes channel 0's.
using HeaderFunction = std::string (*)();
// Each answers false when the option does not take that kind of value.
bool SetChannelOption(int channel, ChannelOption option, const char* text);
bool SetChannelOption(int channel, ChannelOption option, HeaderFunction function);
bool SetChannelOption(int channel, ChannelOption option, uint32_t number);

// A channel's effective values (its own, else channel 0's).
std::string GetChannelMode(int channel);
std::string GetStartHeader(int channel);
std::string GetDayHeader(int channel);
uint32_t GetMaxOpenTime(int channel);
uint32_t GetIdleTime(int channel);
std::string GetDirectory(int channel);
bool IsChannelEnabled(int channel);
bool IsTimestampEnabled(int channel);

// A new channel number: the channel count (at least 5); the table grows to it.
int AllocateChannel();

// Closes expired files, or every file, under the lock.
void Sweep();
void CloseAll();

// Receives the text-callback channel's lines.
using TextCallback = void (*)(const char* fileName, const char* text);
void SetTextCallback(TextCallback callback);

// The shutdown of the "Valdrex::Log" registry entry: stops the flush
// thread and closes every file; the log stays shut down.
void Shutdown();

// The built-in headers, for the log's start time and the current date.
std::string StandardStartHeader();
std::string StandardDayHeader();

// Test seams: the clocks the log reads and whether it starts its flush
// thread. ResetForTests ends a running log and forgets everything,
// including a shutdown, so the next write starts afresh with these seams.
struct Clock {
    uint64_t (*tickMs)() = nullptr;     // null: Time::NowMilliseconds
    Time::Timestamp (*now)() = nullptr;  // null: Time::Now
    void (*sleepMs)(uint32_t) = nullptr; // the flush thread's pause; null: Thread::Sleep
    bool startFlushThread = true;
};
void ResetForTests(const Clock& clock = Clock());
// One turn of the flush thread: sweeps when kSweepIntervalMs have passed
// since the last sweep. True when it swept.
bool FlushTurn();
// The slot holding `fileName`, or -1; whether that slot's file is open.
int SlotOf(const char* fileName);
bool IsSlotOpen(int slot);

}  // namespace Log
}  // namespace Valdrex
