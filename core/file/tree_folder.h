// Reaching a folder of the platform tree that a run writes, lists or
// deletes in. One tree serves root's runs and every user's, so a run with
// root's rights must never be steered by a link that a user left in it:
// such a run reaches each folder by descriptor, name by name from "/",
// following root's links alone (platform/trusted_path.h), and makes the
// folders missing on the way, each taking the kind of the tree it is made
// in. What it then writes or deletes goes through that descriptor
// (openat, unlinkat), never through the folder's path again.
#pragma once

#include <string>

namespace Valdrex {
namespace File {

// The folder `path` (absolute), opened for listing (O_RDONLY, O_DIRECTORY)
// through trusted links alone (Platform::OpenOrMakeTrustedFolder), every
// folder on the way writable by no other user than its owner and group
// (sticky folders excepted); what is missing is made. -1 with the reason
// when a link it may not follow, a folder others may write or anything but
// a folder is met on the way. The descriptor is the caller's to close.
int OpenTreeFolder(const std::string& path, std::string* reason);

}  // namespace File
}  // namespace Valdrex
