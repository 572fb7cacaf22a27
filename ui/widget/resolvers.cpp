/*
 * Holds the process-wide hooks that widgets use to resolve text and asset names, choose a default
 * face and open addresses. Each setter replaces the previous value. Without a resolver a string
 * comes back unchanged, and without an opener the platform opens the address. Nothing here locks,
 * so a setter must not run while another thread uses the same hook.
 */
#include "ui/widget/resolvers.h"

#include "log/log_source.h"
#include "log/log_statement.h"
#include "platform/url_opener.h"

namespace ui {

namespace {

// Heap-held so that they outlive every static user at exit.
Resolver& TextResolver() {
    static Resolver* resolver = new Resolver;
    return *resolver;
}
Resolver& AssetResolver() {
    static Resolver* resolver = new Resolver;
    return *resolver;
}
std::string& Face() {
    static std::string* face = new std::string("Valdrex");
    return *face;
}
UrlOpener& Opener() {
    static UrlOpener* opener = new UrlOpener;
    return *opener;
}

}  // namespace

void SetTextResolver(Resolver resolver) { TextResolver() = std::move(resolver); }
void SetAssetResolver(Resolver resolver) { AssetResolver() = std::move(resolver); }

std::string ResolveText(const std::string& value) {
    return TextResolver() ? TextResolver()(value) : value;
}

std::string ResolveAsset(const std::string& value) {
    return AssetResolver() ? AssetResolver()(value) : value;
}

void SetDefaultFace(const std::string& face) { Face() = face; }
// Returns the shared string itself, so a reference kept by a caller changes with the next
// SetDefaultFace.
const std::string& DefaultFace() { return Face(); }

void SetUrlOpener(UrlOpener opener) { Opener() = std::move(opener); }

void OpenUrl(const std::string& url) {
    if (Opener()) {
        Opener()(url);
        return;
    }
    std::string error;
    if (!Platform::OpenUrl(url, &error)) {
        // The failure is only logged; the caller gets no result.
        HCY_LOG(hcy::log::MainSource(), 4) << "Open link - " << error;
    }
}

}  // namespace ui
