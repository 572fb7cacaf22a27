/*
 * Builds a source's lookup key once, registers it and keeps the handle it gets, so that GetLevel
 * need not format the key again. With the hooks defined here, GetLevel takes the key path and
 * yields 1.
 */
#include "log/log_source.h"

#include <cstdio>
#include <type_traits>

namespace hcy {
namespace log {

static_assert(std::is_trivially_destructible<LogSource>::value,
              "a source must stay usable until the process ends");

void RegisterLevel(const char* /*key*/, int32_t /*defaultLevel*/) {}

int32_t LookupLevelHandle(const char* /*key*/) {
    return 0;
}

int32_t LevelByHandle(int32_t /*handle*/) {
    return 1;
}

int32_t LevelByKey(const char* /*key*/) {
    return 1;
}

LogSource::LogSource(const char* name, int32_t defaultLevel, int32_t value)
    : name_(name != nullptr ? name : ""), value_(value) {
    std::snprintf(key_, sizeof(key_), "Log.Source.%s", name_);
    RegisterLevel(key_, defaultLevel);
    handle_ = LookupLevelHandle(key_);
}

int32_t LogSource::GetLevel() const {
    // Handle 0 means that the key has no handle, so the level is looked up by key.
    return handle_ != 0 ? LevelByHandle(handle_) : LevelByKey(key_);
}

LogSource& MainSource() {
    static LogSource source("Main", 0, 0);
    return source;
}

}  // namespace log
}  // namespace hcy
