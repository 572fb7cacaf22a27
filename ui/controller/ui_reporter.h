// The analytics reports the user interface makes: the landing and install
// page views, error impressions and click-throughs, the exit with the UI
// state it happened in, the run's stop report, and the timing of each UI
// state. The analytics manager implements it; the default reports nothing
// (analytics is not part of this module).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Bootstrapper {

class UiReporter {
public:
    // Reports its duration when destroyed.
    class Benchmark {
    public:
        virtual ~Benchmark() = default;
    };

    enum ErrorType { kErrorImpression = 0, kErrorClickThrough = 1 };

    virtual ~UiReporter() = default;
    virtual void ReportInstall(const std::string&, const std::string&, int32_t, int32_t) {}
    virtual void ReportError(ErrorType, const std::string&, const std::string&) {}
    virtual void ReportExit(const std::string&) {}
    virtual void Stop() {}
    virtual std::unique_ptr<Benchmark> StartBenchmark(const std::string&) { return nullptr; }
};

}  // namespace Bootstrapper
