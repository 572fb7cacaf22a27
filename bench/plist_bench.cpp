// Reading a property list with many dictionary keys stays linear.
#include "platform/plist.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_ParseManyKeys(benchmark::State& state) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    // The keys k0, k1 and so on never repeat, so the argument is the number of distinct keys.
    for (int64_t i = 0; i < state.range(0); ++i) {
        xml += "<key>k" + std::to_string(i) + "</key><true/>";
    }
    xml += "</dict></plist>\n";
    for (auto _ : state) {
        Platform::PlistValue value;
        benchmark::DoNotOptimize(Platform::ParsePlist(xml, &value, nullptr));
    }
    // Complexity() fits the measured times against this N, the key count rather than the byte
    // count.
    state.SetComplexityN(state.range(0));
}
// Runs 1024, 4096, 32768, 262144 and 524288 keys, wide enough for quadratic growth to show in the
// fit.
BENCHMARK(BM_ParseManyKeys)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity();

}  // namespace

BENCHMARK_MAIN();
