// The benchmarks' console reporter that also keeps each benchmark's time
// per iteration (the median of its repetitions when it has them), so that
// main can print ours against the rival measured in the same run:
//
//     int main(int argc, char** argv) {
//         return Bench::RunWithRatios(argc, argv, [](const Bench::RatioReporter& r) {
//             r.PrintRatio("dispatcher / bare zlib", "BM_Dispatcher_zlib", "BM_Bare_zlib");
//         });
//     }
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    enum class Clock { kReal, kCpu };
    explicit RatioReporter(Clock clock = Clock::kReal) : m_clock(clock) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const double time = m_clock == Clock::kCpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // With repetitions, the median below replaces the last one.
                if (m_medians.count(run.run_name.str()) == 0) m_times[run.run_name.str()] = time;
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_times[run.run_name.str()] = time;
                m_medians.insert(run.run_name.str());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time of the benchmark `name`, with or without the arguments and
    // options its run name carries after a "/"; 0 when none ran.
    double Time(const std::string& name) const {
        for (const auto& [run, time] : m_times) {
            if (run.compare(0, name.size(), name) == 0 && (run.size() == name.size() || run[name.size()] == '/'))
                return time;
        }
        return 0;
    }

    // "<label>: <time of a / time of b><suffix>" when both ran.
    void PrintRatio(const std::string& label, const std::string& a, const std::string& b,
                    const char* suffix = "") const {
        const double x = Time(a), y = Time(b);
        if (x > 0 && y > 0) std::printf("%s: %.3f%s\n", label.c_str(), x / y, suffix);
    }

private:
    Clock m_clock;
    std::map<std::string, double> m_times;
    std::set<std::string> m_medians;
};

// Runs the benchmarks the command line selects, then `print`s the ratios.
inline int RunWithRatios(int argc, char** argv, const std::function<void(const RatioReporter&)>& print,
                         RatioReporter::Clock clock = RatioReporter::Clock::kReal) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(clock);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace Bench
