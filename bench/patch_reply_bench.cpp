// Reading a patch-service reply costs little above the bare expat parse
// that it stands on: the rival parses the same bytes with no handlers.
#include "bootstrapper/patch/patch_reply_parser.h"

#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bootstrapper::FourCC;
using Bootstrapper::VersionRecord;

// A reply of `records` records, the three asked for among them, with
// values that expat splits at entities.
std::string Reply(int64_t records) {
    std::string xml = "<?xml version=\"1.0\"?>\n<patch>\n";
    for (int64_t i = 0; i < records; ++i) {
        xml += "  <record program=\"P" + std::to_string(i % 1000) + "\" component=\"Mac\">http://cdn/a?x=1&amp;y=" +
               std::to_string(i) + ";a;b;2300;4100;http://cdn/m.mfil</record>\n";
    }
    xml += "  <record program=\"Agnt\" component=\"Mac\">a;b;c;d;4100;http://cdn/agent.mfil?k=1&amp;v=2</record>\n";
    xml += "  <record program=\"VCVR\" component=\"Mac\">http://cdn/setup.mfil;x;y;2300</record>\n</patch>\n";
    return xml;
}

const std::vector<VersionRecord> kQuestions = {VersionRecord(FourCC("Agnt"), FourCC("cdn"), "", "1"),
                                               VersionRecord(FourCC("Agnt"), FourCC("Mac"), "", "1"),
                                               VersionRecord(FourCC("VCVR"), FourCC("Mac"), "", "1")};

void BM_ParsePatchReply(benchmark::State& state) {
    const std::string xml = Reply(state.range(0));
    for (auto _ : state) {
        Bootstrapper::PatchAnswers answers;
        benchmark::DoNotOptimize(Bootstrapper::ParsePatchReply(xml, kQuestions, &answers));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_ParsePatchReply)->Arg(3)->Arg(1000);

// The rival: expat alone over the same bytes.
void BM_BareExpat(benchmark::State& state) {
    const std::string xml = Reply(state.range(0));
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate(nullptr);
        benchmark::DoNotOptimize(XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE));
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_BareExpat)->Arg(3)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
