// The body of a benchmark program's main: the load and cores of its command
// line (busy_load.h) held around Google Benchmark's run of the rest.
#pragma once

#include "bench/support/busy_load.h"

#include <benchmark/benchmark.h>

namespace Bench {

inline int RunBenchmarks(int argc, char** argv) {
    BusyLoad load(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace Bench
