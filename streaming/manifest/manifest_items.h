// The items of a text manifest: files, servers, server paths, time slots,
// transports and parameters. Each item is opened by its tag line
// ("file=<name>") and takes the key lines that follow it (ParseKey); Write
// gives its part of the manifest cache file.
//
// Times of day are Time::Timestamps of an hour and minute on the reference
// day 2000-01-01 (nanoseconds from its midnight), read as "hour:minute".
#pragma once

#include "core/time/time.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Valdrex {
namespace Streaming {
namespace Manifests {

// "%d:%d" (a missing minute reads as 0) as a time of day; text that is not
// a time, or a time outside the day, reads as midnight.
Time::Timestamp ParseTimeOfDay(const std::string& text);
constexpr Time::Timestamp kMidnight = 0;

// Decimal numbers as atoi and atoll read them, saturated instead of
// overflowing.
int32_t ParseInt32(const std::string& text);
int64_t ParseInt64(const std::string& text);

class ManifestItem {
public:
    explicit ManifestItem(std::string itemName) : name(std::move(itemName)) {}
    virtual ~ManifestItem() = default;
    // True when the key (compared without case) belongs to the item; the
    // value is then stored.
    virtual bool ParseKey(const std::string& /*key*/, const std::string& /*value*/) { return false; }
    // Appends the item's cache-file text.
    virtual void Write(std::string* /*out*/) const {}

    std::string name;
};

class TransportItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool ParseKey(const std::string& key, const std::string& value) override;
    void Write(std::string* out) const override;

    int32_t md5size = 0;   // data bytes per checksummed block
    int32_t splitsize = 0; // data bytes per part file
};

class FileItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool ParseKey(const std::string& key, const std::string& value) override;
    void Write(std::string* out) const override;

    std::string displayName;     // remote name within the path
    std::string pathName;        // "path" as read: a server path item's name
    std::string path;            // the remote directory after resolution
    std::string localPath;       // absolute local path; "" when it could not be made
    std::string remotePath;      // path + display name, filled when listed
    std::string transportName;
    int64_t size = 0;            // 0: a directory for the streaming layer
    const TransportItem* transport = nullptr;  // resolved; owned by the manifest
    int32_t flags = 0;
    bool valid = true;
    int32_t fileversion = 0;
    int32_t priority = -1;       // -1: none
    std::vector<std::string> validservers;
    std::vector<std::string> tags;
};

struct SchedulePoint {
    Time::Timestamp time;  // usage holds from this time of day on
    int32_t usage;
};

class ServerItem : public ManifestItem {
public:
    explicit ServerItem(std::string itemName);
    ServerItem(const ServerItem& other);
    ServerItem& operator=(const ServerItem& other);
    bool ParseKey(const std::string& key, const std::string& value) override;
    void Write(std::string* out) const override;

    // The weight at a time of day: 0 while inactive, else the usage of the
    // last change point not after `time`.
    int32_t UsageAt(Time::Timestamp time) const;
    // Gives the slot's usage from start to end (past midnight when start is
    // after end, all day when they are equal) and leaves other times as
    // they were.
    void ApplyTimeslot(Time::Timestamp start, Time::Timestamp end, int32_t usage);
    void ResetSchedule();

    std::string location;                // base URL
    std::vector<std::string> timeslotIds;
    std::vector<SchedulePoint> schedule; // ordered by time
    int32_t candeactivate = 0;
    int32_t maxretry = 5;
    // Set for a server named by a manifest that came over the network: its
    // location must be a network server too ("http://"), else it stays
    // empty and the server inactive, so that no remote party can have local
    // files read into a package.
    bool networkOnly = false;
    // Written by server choice and deactivation on any streaming thread.
    std::atomic<int32_t> chosen{0};
    std::atomic<bool> active{true};
};

class ServerPathItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool ParseKey(const std::string& key, const std::string& value) override;
    void Write(std::string* out) const override;

    std::string path;
};

class TimeslotItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool ParseKey(const std::string& key, const std::string& value) override;

    Time::Timestamp start = kMidnight;
    Time::Timestamp end = kMidnight;
    int32_t usage = 0;
};

class ParameterItem : public ManifestItem {
public:
    using ManifestItem::ManifestItem;
    bool ParseKey(const std::string& key, const std::string& value) override;

    std::string value;
};

}  // namespace Manifests
}  // namespace Streaming
}  // namespace Valdrex
