// Where the user interface finds its resources: images and screen layouts
// are files of the application bundle's resource folder (Contents/Resources),
// looked up by base name and type. Tests point the lookup at the source
// tree's resource folders instead.
#pragma once

#include <string>
#include <vector>

namespace ui {

// The folders searched in order; empty (the default) means the main
// bundle's resource folder.
void SetResourceFolders(std::vector<std::string> folders);

// The path of resource `name` of type `type` ("json", "png"), or empty when
// no folder holds a regular file of that name. Names that could leave the
// folder (a "/", or "." and ".." as the base) are refused.
std::string FindResource(const std::string& name, const std::string& type);

// The layout resource of a screen: "screen.bootstrap", "screen.install",
// "screen.splash", "screen.interstitial", "screen.options", and
// "screen.error" for every other name (chosen by the name's FNV-1a hash).
std::string LayoutResourceName(const std::string& screenName);

// The UTF-8 text of the screen's layout; empty when it is missing or
// cannot be read (which loads as an empty screen).
std::string LoadLayoutText(const std::string& screenName);

}  // namespace ui
