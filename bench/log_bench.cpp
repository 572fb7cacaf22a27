// Cost of a suppressed statement (the level test alone) and of a written
// line into a sink that keeps nothing.
#include <benchmark/benchmark.h>

#include "log/log_source.h"
#include "log/log_statement.h"
#include "log/sink_registry.h"

namespace {

void BM_SuppressedStatement(benchmark::State& state) {
    int value = 42;
    for (auto _ : state) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_NONE) << "never " << value;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SuppressedStatement);

void BM_WrittenStatement(benchmark::State& state) {
    hcy::log::ResetForTesting();
    hcy::log::Registry().AddSink(new hcy::log::NullSink());
    int value = 42;
    for (auto _ : state) {
        HCY_LOG(hcy::log::MainSource(), hcy::log::LEVEL_INFO) << "written " << value;
    }
    hcy::log::ResetForTesting();
}
BENCHMARK(BM_WrittenStatement);

}  // namespace

BENCHMARK_MAIN();
