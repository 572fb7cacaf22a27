/*
 * Reads the pixel's settings anew on each call and caches nothing; the page prefix is not looked
 * up and keeps its struct's default.
 */
#include "analytics/sink/pixel_settings.h"

#include "platform/settings.h"

namespace hcq {
namespace analytics {

PixelSettings ReadPixelSettings() {
    PixelSettings settings;
    settings.account = Platform::GetSetting("AnalyticsAccount");
    settings.siteDomain = Platform::GetSetting("AnalyticsSiteDomain");
    settings.host = Platform::GetSetting("AnalyticsHost");
    settings.domainHash = Platform::GetSetting("AnalyticsDomainHash");
    return settings;
}

}  // namespace analytics
}  // namespace hcq
