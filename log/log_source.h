// Named log sources, their level thresholds and the configuration hooks
// behind them.
#pragma once

#include <cstdint>

namespace hcy {
namespace log {

// Configuration hooks. This program keeps no log configuration: the
// registration has no effect, no key has a handle and every level is 1.
void RegisterLevel(const char* key, int32_t defaultLevel);
int32_t LookupLevelHandle(const char* key);
int32_t LevelByHandle(int32_t handle);
int32_t LevelByKey(const char* key);

// A named source. The class is trivially destructible, so a source stays
// usable until the process ends, also from threads that outlive `main`.
// A source that static initialisers of other files use must be a
// function-local static, as MainSource is.
class LogSource {
public:
    // `name` is kept, not copied: pass a literal.
    LogSource(const char* name, int32_t defaultLevel, int32_t value);

    // The current threshold: a statement is written when its level is at
    // least this.
    int32_t GetLevel() const;

    const char* Name() const { return name_; }
    int32_t Value() const { return value_; }

private:
    const char* name_;
    int32_t handle_ = 0;
    int32_t value_;
    // "Log.Source." and the name; long names are cut, which only affects
    // the configuration lookup.
    char key_[128];
};

// The source "Main" of the bootstrapper core, the agent client, the GUI
// and the log library itself.
LogSource& MainSource();

}  // namespace log
}  // namespace hcy
