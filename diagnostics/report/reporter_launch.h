// Starting the error reporter from a crash handler. The common spawn of the
// platform layer allocates and starts a waiter thread, which is not safe
// while other threads are held; this one forks with the bare system call
// (no fork handlers, no allocator locks) and in the child resets the
// signal mask and actions, closes every descriptor but the standard
// streams, drops to the given user when asked (groups, group, then uid,
// each checked) and executes the program. A
// close-on-exec pipe tells the parent whether the exec succeeded. A failed
// exec ends the child with 127.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace Valdrex {
namespace Debug {

// At most this many of the user's groups go with it (fewer only ever
// means fewer rights).
constexpr size_t kMaxReporterGroups = 64;

struct ReporterIdentity {
    bool drop = false;  // switch to the user before exec (from an elevated run)
    uid_t uid = 0;
    gid_t gid = 0;
    gid_t groups[kMaxReporterGroups] = {};  // the user's groups; none given: only `gid`
    size_t groupCount = 0;
};

// `argv` ends with null; argv[0] is the program. True once the program runs.
bool LaunchProgramFromCrash(const char* program, char* const* argv, const ReporterIdentity& identity);

}  // namespace Debug
}  // namespace Valdrex
