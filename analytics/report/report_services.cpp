/*
 * Holds the one set of installed services behind a mutex and swaps it as a whole, so a reader
 * never sees half of an update.
 */
#include "analytics/report/report_services.h"

#include <mutex>

namespace hcq {
namespace analytics {

namespace {

std::mutex& ServicesMutex() {
    static std::mutex* mutex = new std::mutex;  // outlives every static destructor
    return *mutex;
}

ReportServices& Installed() {
    static ReportServices* services = new ReportServices;
    return *services;
}

}  // namespace

void SetReportServices(const ReportServices& services) {
    std::lock_guard<std::mutex> lock(ServicesMutex());
    Installed() = services;
}

// The copy lets callers run the functions without holding the mutex.
ReportServices GetReportServices() {
    std::lock_guard<std::mutex> lock(ServicesMutex());
    return Installed();
}

}  // namespace analytics
}  // namespace hcq
