// CPU counts of the machine, read from sysfs and sysconf.
#pragma once

namespace Platform {

// Logical processors online; at least 1.
int LogicalCpuCount();

// Physical cores (distinct core ids per package); falls back to the
// logical count when the topology cannot be read. At least 1.
int PhysicalCpuCount();

}  // namespace Platform
