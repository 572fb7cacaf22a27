// The application bundle a loaded image belongs to and the version text a
// module line shows for it. Both read files, so they run when the module
// snapshot is taken, never while a crash is handled.
#pragma once

#include <cstddef>
#include <string>

namespace Valdrex {
namespace Debug {

// The bundle whose executable `path` is: "/a/X.app" when the path lies in
// "/a/X.app/Contents/MacOS/" and that bundle's executable, resolved with
// realpath, equals the path without regard to case. Empty when no bundle
// holds it (a plain program or library, or another file of the folder).
std::string FindBundleForExecutable(const std::string& path);

// The version text of a module (cut to `size`, 32 in a module line). With a
// bundle, the first present of its Info.plist keys "ValdrexFileVersion",
// "CFBundleShortVersion", "CFBundleShortVersionString", "Bundle versions
// string, short", "CFBundleVersion", "Bundle version": a text as it is, a
// number v as "%u.%u.%u" of v >> 16, (v >> 8) & 0xFF, v & 0xFF; with none
// of them usable, "0.0.0". Without a bundle, the numbers after ".so." of
// the file name of `path`, "0.0.0" when there are none.
void GetModuleVersion(const std::string& bundle, const char* path, char* out, size_t size);

}  // namespace Debug
}  // namespace Valdrex
