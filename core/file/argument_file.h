// The arguments file: a property-list dictionary in the temporary folder,
// "com.valdrex.core.arguments-%08X%08X.plist" after the two words of the
// writing process's serial number, mapping application paths to their
// arguments (one text, split at newline characters). It serves a launcher
// that cannot hand a started application its arguments. Here the
// platform's spawn always passes the argument vector itself, so a run
// neither writes nor reads the file; these functions keep its name and
// format for whoever must exchange one.
#pragma once

#include <cstdint>
#include <string>

#include "platform/plist.h"

namespace Valdrex {
namespace App {

// A process's serial number: its two 32-bit words. On Linux a process has
// no other serial than its id, so it is {0, pid}.
struct ProcessSerialNumber {
    uint32_t highLongOfPSN = 0;
    uint32_t lowLongOfPSN = 0;
};

ProcessSerialNumber GetCurrentProcessSerialNumber();

// "<temporary folder>/com.valdrex.core.arguments-%08X%08X.plist" with the
// high and low word in upper-case hexadecimal; empty when the temporary
// folder cannot be had.
std::string MakeArgumentFileName(const ProcessSerialNumber& serialNumber);

// Writes `dictionary` (application path -> arguments text) to the current
// process's arguments file through a new file and a rename, readable by
// this user only, so a reader sees the old file or the new one. False when
// the dictionary is not one, the folder cannot be had, or the name is
// taken by something other than this user's plain file.
bool SaveArgumentFile(const Platform::PlistValue& dictionary);

}  // namespace App
}  // namespace Valdrex
