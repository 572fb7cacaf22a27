#include "bootstrapper/crash/crash_reporter_setup.h"

#include <vector>

#include "bootstrapper/patch/version.h"
#include "core/debug/project_registration.h"
#include "diagnostics/report/crash_reporter.h"
#include "platform/bundle.h"
#include "platform/path_text.h"
#include "platform/trusted_path.h"
#include "platform/user.h"

namespace Bootstrapper {
namespace {

struct ProductFields {
    std::string application;
    std::string buildNumber;
};

ProductFields ReadProductFields() {
    const std::string bundle = Platform::MainBundlePath();
    ProductFields fields;
    std::string name = bundle.substr(bundle.find_last_of('/') + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    fields.application = name;
    Version version;  // stays the null version, "-1.-1.-1.-1", when the bundle's cannot be read
    Version::FromBundle(bundle, &version);
    fields.buildNumber = "Bootstrapper " + version.ToString();
    return fields;
}

// Whether the reporter at `candidate` is the one to register: one this run
// may start, or, in a run as root for root, one that root alone controls.
// Such a run never starts the reporter (nothing runs with root's rights
// from a crash), but it has the crash handler and writes its reports.
bool MayRegister(const std::string& candidate) {
    if (Valdrex::Debug::IsTrustedReporterBundle(candidate)) return true;
    return Platform::IsAdministrator() && Platform::UserId() == 0 &&
           Platform::CheckTrustedBundle(candidate, 0, nullptr, nullptr);
}

}  // namespace

bool RegisterCrashReporter(const std::string& folder, const std::string& /*version*/) {
    const std::string bundle = Platform::MainBundlePath();
    const std::string beside = Platform::ParentFolder(bundle);
    std::string given = folder;
    while (given.size() > 1 && given.back() == '/') given.pop_back();

    std::vector<std::string> candidates;
    if (!bundle.empty()) candidates.push_back(Platform::JoinPath(bundle, "Contents/MacOS/" + std::string(kErrorReporterBundleName)));
    if (!beside.empty()) candidates.push_back(Platform::JoinPath(beside, kErrorReporterBundleName));
    const std::string above = Platform::ParentFolder(beside);
    if (!above.empty()) candidates.push_back(Platform::JoinPath(above, kErrorReporterBundleName));
    if (!given.empty()) candidates.push_back(Platform::JoinPath(given, kErrorReporterBundleName));

    Valdrex::Debug::CrashReporter& reporter = Valdrex::Debug::CrashReporter::Instance();
    for (const std::string& candidate : candidates) {
        // A bundle someone else could change is passed over: it would run
        // with this user's rights.
        if (!MayRegister(candidate)) continue;
        if (!reporter.SetReporterPath(candidate)) continue;
        reporter.Install(FillCrashReportInfo);
        return true;
    }
    return false;
}

void FillCrashReportInfo(Valdrex::Debug::CrashReportInfo* report) {
    if (report == nullptr) return;
    // Read at each call, so that every caller sees the bundle as it is
    // now; the crash reporter calls this while it prepares its record
    // (installation, a new attachment), never while crashing.
    const ProductFields fields = ReadProductFields();
    report->projectId = 127;
    report->application = fields.application;
    report->buildNumber = fields.buildNumber;
    report->module = "Bootstrapper";
    report->priority = -1;
    report->platform = 2;
}

int GetBootstrapperProjectId() {
    return Valdrex::Debug::ComputeProjectId(15, 0);
}

}  // namespace Bootstrapper
