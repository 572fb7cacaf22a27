/*
 * Registers bootstrapper functions as callbacks, so that analytics code can reach them without
 * including bootstrapper headers.
 */
#include "bootstrapper/analytics/analytics_services.h"

#include "analytics/report/report_services.h"
#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/helpers/platform_helpers.h"
#include "bootstrapper/locale/locale_region.h"

namespace Bootstrapper {

void InstallAnalyticsServices() {
    hcq::analytics::ReportServices services;
    // Only free functions are registered, so no callback here holds a pointer to a worker
    // destroyed at shutdown.
    services.regionForLocale = &GetRegionForLocale;
    services.userUuid = &GetUserUUID;
    services.bootstrapperErrorCode = &FormatBootstrapperErrorCode;
    services.agentErrorCode = &FormatAgentErrorCode;
    hcq::analytics::SetReportServices(services);
}

}  // namespace Bootstrapper
