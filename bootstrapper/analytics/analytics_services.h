// Hands the analytics reports what they need of the bootstrapper, which
// stands above them: the region of a locale, the user's UUID and the
// error-code texts. The Bootstrap installs them before it starts the
// analytics session.
#pragma once

namespace Bootstrapper {

void InstallAnalyticsServices();

}  // namespace Bootstrapper
