// What the reports need of the bootstrapper, which stands above analytics:
// the region of a locale, the user's UUID and the error-code texts. The
// bootstrapper installs them when it starts. Until then a region, a UUID
// and an error-code text read as empty, so an error report by number is not
// sent.
#pragma once

#include <boost/function.hpp>

#include <cstdint>
#include <string>

namespace hcq {
namespace analytics {

struct ReportServices {
    boost::function<std::string(const std::string& locale)> regionForLocale;
    boost::function<std::string()> userUuid;
    boost::function<std::string(int32_t number)> bootstrapperErrorCode;
    boost::function<std::string(int32_t number)> agentErrorCode;
};

// Replaces the installed services; any thread.
void SetReportServices(const ReportServices& services);
ReportServices GetReportServices();

}  // namespace analytics
}  // namespace hcq
