// The widget library's process-wide hooks: the text resolver and the asset
// resolver through which layout values written as "{key}" become localised
// texts and product images, the default font face, and the opener of link
// addresses. All are set on the main thread before the first screen loads.
#pragma once

#include <functional>
#include <string>

namespace ui {

using Resolver = std::function<std::string(const std::string&)>;

// Each replaces the previous one; an empty resolver passes values unchanged.
void SetTextResolver(Resolver resolver);
void SetAssetResolver(Resolver resolver);
std::string ResolveText(const std::string& value);
std::string ResolveAsset(const std::string& value);

// The face of buttons and labels whose layout names none ("Valdrex").
void SetDefaultFace(const std::string& face);
const std::string& DefaultFace();

// Opens a link's address when the link has no callback. The default starts
// the platform's URL opener; tests install a recorder. Empty restores it.
using UrlOpener = std::function<void(const std::string& url)>;
void SetUrlOpener(UrlOpener opener);
void OpenUrl(const std::string& url);

}  // namespace ui
