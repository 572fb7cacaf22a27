// Checking that the folders and files the bootstrapper needs are readable,
// writable and executable for it, and repairing their permissions where it
// can. The walk never follows a symbolic link (a link is neither repaired
// nor entered) and never leaves the tree; the repair gives access through
// the group and never makes anything writable by other users.
//
// Entries that exist only in a streaming manifest are never touched; the
// streaming layer tells which, through the queries below (without it every
// entry on disk is physical and streaming is not running).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Bootstrapper {

struct PermissionStreamingQueries {
    bool (*isStreamingInitialized)() = nullptr;
    bool (*isPhysicalFile)(const char* path) = nullptr;
    bool (*isPhysicalDirectory)(const char* path) = nullptr;
};

// Installs the streaming layer's answers; members left null keep the defaults.
void SetPermissionStreamingQueries(const PermissionStreamingQueries& queries);

// True for a file name to skip.
using PermissionFilter = std::function<bool(const std::string& name)>;

// Checks `path` and, for a directory, its entries `depth` levels down (-1
// all; a repaired directory's whole tree is visited). Elevated runs repair
// every directory they visit. False when any repair failed (each failure
// is logged to "Main"); an empty filter means DefaultPermissionFilter.
bool CheckAndRepairPermissions(const std::string& path, int32_t depth, bool elevated, const PermissionFilter& filter);

// The extension (after the last ".", any case) is "DS_Store" or "log", or
// "lock" while streaming runs.
bool DefaultPermissionFilter(const std::string& name);

}  // namespace Bootstrapper
