/*
 * Turns the key lines of a text manifest into typed item objects and turns some of them back into
 * cache-file text. An item's ParseKey is offered a key and its value, stores the value through the
 * helpers here and returns false for a key it does not know; Write appends the tag line and then
 * tab-indented key lines through Line. A server also carries a day schedule: ApplyTimeslot edits
 * it, UsageAt reads it, and both rely on its points being ordered by time. Time slots and
 * parameters are only parsed here and have no Write of their own.
 */
#include "streaming/manifest/manifest_items.h"

#include <strings.h>

#include "core/error/error.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace Valdrex {
namespace Streaming {
namespace Manifests {
namespace {

constexpr Time::Timestamp kNsPerMinute = 60LL * 1000000000LL;
constexpr Time::Timestamp kDay = 24LL * 60 * kNsPerMinute;

bool Is(const std::string& key, const char* name) { return strcasecmp(key.c_str(), name) == 0; }

// Leading blanks, a sign and digits, as atoll reads them, saturated.
int64_t ParseDecimal(const std::string& text, int64_t low, int64_t high) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tested before multiplying, so that the result cannot pass high. With the int32 limits,
        // 214748364 followed by 7 is compared with (2147483647 - 7) / 10 = 214748364 and accepted;
        // followed by 8 the quotient is 214748363 and high is returned.
        if (!negative && value > (high - digit) / 10) return high;
        if (negative && -value < (low + digit) / 10) return low;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

void Line(std::string* out, const char* key, const std::string& value) {
    *out += key;
    *out += value;
    *out += "\r\n";
}

}  // namespace

int32_t ParseInt32(const std::string& text) {
    // The limits passed in are those of int32_t, so the cast loses nothing: "3000000000" arrives
    // as 2147483647.
    return static_cast<int32_t>(
        ParseDecimal(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t ParseInt64(const std::string& text) {
    return ParseDecimal(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

Time::Timestamp ParseTimeOfDay(const std::string& text) {
    int hour = 0, minute = 0;
    if (std::sscanf(text.c_str(), "%d:%d", &hour, &minute) < 1) return kMidnight;
    // "24:00" fails this test and becomes midnight, which ApplyTimeslot still takes as the end of
    // the day when it ends a slot.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return kMidnight;
    return (static_cast<Time::Timestamp>(hour) * 60 + minute) * kNsPerMinute;
}

bool TransportItem::ParseKey(const std::string& key, const std::string& value) {
    if (Is(key, "md5size")) md5size = ParseInt32(value);
    else if (Is(key, "splitsize")) splitsize = ParseInt32(value);
    else return false;
    return true;
}

void TransportItem::Write(std::string* out) const {
    Line(out, "transport=", name);
    Line(out, "\tmd5size=", std::to_string(md5size));
    Line(out, "\tsplitsize=", std::to_string(splitsize));
}

// validserver and tag may repeat and add up, while a repeated key of the other kinds replaces the
// earlier value.
bool FileItem::ParseKey(const std::string& key, const std::string& value) {
    if (Is(key, "name")) displayName = value;
    else if (Is(key, "size")) size = ParseInt64(value);
    else if (Is(key, "fileversion")) fileversion = ParseInt32(value);
    else if (Is(key, "flags")) flags = ParseInt32(value);
    else if (Is(key, "path")) pathName = path = value;
    else if (Is(key, "transportitem")) transportName = value;
    else if (Is(key, "validserver")) validservers.push_back(value);
    else if (Is(key, "priority")) priority = ParseInt32(value);
    else if (Is(key, "tag")) tags.push_back(value);
    else return false;
    return true;
}

void FileItem::Write(std::string* out) const {
    // An entry without a positive size leaves no text at all in the cache file.
    if (size <= 0) return;
    Line(out, "file=", name);
    Line(out, "\tname=", displayName);
    Line(out, "\tsize=", std::to_string(size));
    Line(out, "\tfileversion=", std::to_string(fileversion));
    Line(out, "\tflags=", std::to_string(flags));
    // The server path's name, so that the cache file resolves again.
    Line(out, "\tpath=", pathName);
    if (!transportName.empty()) Line(out, "\ttransportitem=", transportName);
    // A negative priority is left out and so reads back as the default -1.
    if (priority >= 0) Line(out, "\tpriority=", std::to_string(priority));
    for (const std::string& tag : tags) Line(out, "\ttag=", tag);
}

ServerItem::ServerItem(std::string itemName) : ManifestItem(std::move(itemName)) { ResetSchedule(); }

// The atomic members rule out a generated copy constructor, so the base gets the name and the
// assignment below loads and stores the fields one by one.
ServerItem::ServerItem(const ServerItem& other) : ManifestItem(other.name) { *this = other; }

ServerItem& ServerItem::operator=(const ServerItem& other) {
    if (this == &other) return *this;
    name = other.name;
    location = other.location;
    networkOnly = other.networkOnly;
    timeslotIds = other.timeslotIds;
    schedule = other.schedule;
    candeactivate = other.candeactivate;
    maxretry = other.maxretry;
    chosen = other.chosen.load();
    active = other.active.load();
    return *this;
}

bool ServerItem::ParseKey(const std::string& key, const std::string& value) {
    if (Is(key, "location")) {
        // networkOnly has to be set before the location key arrives, because the test is made only
        // here. A refused location still counts as a known key, and a later accepted one fills
        // location without turning active back on.
        if (networkOnly && strncasecmp(value.c_str(), "http://", 7) != 0) {
            const std::string message =
                "ManifestInfo::ReadDirectFileFromBuffer - A downloaded manifest names a server off the network - " + value;
            RecordError(0, message.c_str(), ERROR_SOURCE_MANIFEST);
            location.clear();
            active = false;
        } else {
            location = value;
        }
    }
    else if (Is(key, "timeslotid")) timeslotIds.push_back(value);
    else if (Is(key, "maxretry")) maxretry = ParseInt32(value);
    else if (Is(key, "candeactivate")) candeactivate = ParseInt32(value);
    else return false;
    return true;
}

void ServerItem::Write(std::string* out) const {
    Line(out, "server=", name);
    Line(out, "\tlocation=", location);
}

void ServerItem::ResetSchedule() { schedule.assign(1, SchedulePoint{kMidnight, 100}); }

int32_t ServerItem::UsageAt(Time::Timestamp time) const {
    if (!active.load(std::memory_order_relaxed)) return 0;
    int32_t usage = 0;
    // Relies on the time order: with 00:00=100, 09:00=20 and 17:00=100, noon passes the second
    // point, stops at the third and gets 20.
    for (const SchedulePoint& point : schedule) {
        if (point.time > time) break;
        usage = point.usage;
    }
    return usage;
}

void ServerItem::ApplyTimeslot(Time::Timestamp start, Time::Timestamp end, int32_t usage) {
    // Sets [from, to) to the usage; `to` of kDay means up to midnight.
    auto setRange = [this, usage](Time::Timestamp from, Time::Timestamp to) {
        if (from >= to) return;
        // The usage in force at `to` has to be read before the points in the range are erased, or
        // it would be lost.
        int32_t after = 0;
        for (const SchedulePoint& point : schedule) {
            if (point.time > to) break;
            after = point.usage;
        }
        schedule.erase(std::remove_if(schedule.begin(), schedule.end(),
                                      [&](const SchedulePoint& p) { return p.time >= from && p.time < to; }),
                       schedule.end());
        // The old usage resumes at `to` unless a point there already states one. A slot from 09:00
        // to 17:00 with usage 20 turns the default schedule into 00:00=100, 09:00=20, 17:00=100.
        if (to < kDay && std::none_of(schedule.begin(), schedule.end(),
                                      [&](const SchedulePoint& p) { return p.time == to; }))
            schedule.push_back({to, after});
        schedule.push_back({from, usage});
        std::sort(schedule.begin(), schedule.end(),
                  [](const SchedulePoint& a, const SchedulePoint& b) { return a.time < b.time; });
    };
    if (start == end) {
        schedule.assign(1, SchedulePoint{kMidnight, usage});
    } else if (start < end) {
        setRange(start, end);
    } else {
        // The slot passes midnight, so it is set in two parts: 22:00 to 06:00 with usage 50 turns
        // the default schedule into 00:00=50, 06:00=100, 22:00=50. An end at midnight makes the
        // first part empty.
        setRange(kMidnight, end);
        setRange(start, kDay);
    }
}

bool ServerPathItem::ParseKey(const std::string& key, const std::string& value) {
    if (!Is(key, "path")) return false;
    path = value;
    return true;
}

void ServerPathItem::Write(std::string* out) const {
    Line(out, "serverpath=", name);
    Line(out, "\tpath=", path);
}

bool TimeslotItem::ParseKey(const std::string& key, const std::string& value) {
    if (Is(key, "starttime")) start = ParseTimeOfDay(value);
    else if (Is(key, "endtime")) end = ParseTimeOfDay(value);
    else if (Is(key, "usage")) usage = ParseInt32(value);
    else return false;
    return true;
}

bool ParameterItem::ParseKey(const std::string& key, const std::string& value) {
    if (!Is(key, "value")) return false;
    this->value = value;
    return true;
}

}  // namespace Manifests
}  // namespace Streaming
}  // namespace Valdrex
