// CPU counts: of the machine (sysfs and sysconf) and of what this process
// may use (its affinity mask and its cgroup's CPU quota). Thread counts
// follow the usable count, so that a process confined by taskset, a
// container's cpuset or a CPU quota starts no more workers than it can run.
#pragma once

#include <string>

namespace Platform {

// Logical processors online; at least 1.
int LogicalCpuCount();

// Physical cores (distinct core ids per package); falls back to the
// logical count when the topology cannot be read. At least 1.
int PhysicalCpuCount();

// CPUs in this thread's affinity mask (sched_getaffinity); 0 when it
// cannot be read.
int AffinityCpuCount();

// The CPU quota of this process's cgroup, in whole CPUs rounded up: the
// tightest of cgroup v2's cpu.max and cgroup v1's cpu.cfs_quota_us over
// cpu.cfs_period_us, on its own cgroup and every one above it. 0 when no
// quota applies or none can be read. `root` is put in front of every path
// read (/proc/self/cgroup, /proc/self/mountinfo and the cgroup files), for
// tests that lay out those files in a folder of their own; "" reads the
// system's.
int CgroupCpuQuota(const std::string& root = "");

// What the process may use: the smallest of the physical cores, the
// affinity mask and the quota, at least 1. Read afresh on each call.
int UsableCpuCount();

}  // namespace Platform
