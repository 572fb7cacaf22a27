// The running program and application bundles: where the executable and its
// bundle lie, and what a bundle holds (Info.plist, resources, executable).
// A bundle is a folder "X.app" laid out as Contents/{Info.plist, MacOS/,
// Resources/}; a program outside such a folder has its own folder as bundle.
#pragma once

#include <string>

#include "platform/plist.h"

namespace Platform {

// Absolute path of the running executable (from /proc/self/exe, or the
// override); empty when it cannot be read.
std::string ExecutablePath();

// The folder holding the executable, without a trailing "/".
std::string ExecutableDirectory();

// The main bundle: BundleForExecutable(ExecutablePath()).
std::string MainBundlePath();

// "/a/X.app" for "/a/X.app/Contents/MacOS/prog", else the executable's
// folder. Empty for an empty or relative path.
std::string BundleForExecutable(const std::string& executablePath);

// Makes ExecutablePath answer `path` (an absolute path) so tests can place
// a fake bundle; an empty path restores the real one.
void OverrideExecutablePath(const std::string& path);

// "<bundle>/Contents/Info.plist", or "<bundle>/Info.plist" when only that
// one exists (a program run from a plain folder).
std::string BundleInfoPlistPath(const std::string& bundlePath);

// Reads the bundle's Info.plist into `info` (a dictionary).
bool ReadBundleInfo(const std::string& bundlePath, PlistValue* info, std::string* error);

// "<bundle>/Contents/Resources" for a bundle with a Contents folder, else
// the bundle folder itself.
std::string BundleResourcesPath(const std::string& bundlePath);

// The bundle's executable: Contents/MacOS/ plus its CFBundleExecutable, or
// the one regular file in Contents/MacOS when the key is absent. Empty
// when there is none or the key names something outside that folder.
std::string BundleExecutablePath(const std::string& bundlePath);

}  // namespace Platform
