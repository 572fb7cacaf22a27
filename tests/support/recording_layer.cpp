/*
 * Routes operations from plain function-pointer slots to per-object scripts. Filling a slot points
 * it at the shared Serve, which finds the owning object by table address in a mutex-guarded
 * registry, logs the operation and runs its script.
 */
#include "tests/support/recording_layer.h"

#include <mutex>
#include <utility>

namespace Valdrex {
namespace File {
namespace Testing {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<const OperationTable*, RecordingLayer*> layers;
    std::vector<RecordingLayer::Entry> log;
};

// Built on first use, so even a layer with static storage can register itself.
Registry& Reg() {
    static Registry r;
    return r;
}

}  // namespace

RecordingLayer::RecordingLayer(std::string name) : name_(std::move(name)) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    Reg().layers[&table_] = this;
}

RecordingLayer::~RecordingLayer() {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    Reg().layers.erase(&table_);
}

void RecordingLayer::Answer(uint32_t op, bool answer) {
    SetScript(op, [answer](Layer**, OperationBlock*) { return answer; });
}

void RecordingLayer::Pass(uint32_t op) {
    SetScript(op, [](Layer** self, OperationBlock* b) { return DispatchNext(self, b); });
}

void RecordingLayer::SetScript(uint32_t op, Script script) {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    scripts_[op] = std::move(script);
    // The slot is the code divided by four, so code 12 fills slot 3; scripts stay keyed by the
    // full code.
    table_[op / 4] = &RecordingLayer::Serve;
}

std::vector<RecordingLayer::Entry> RecordingLayer::Log() {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    return Reg().log;
}

void RecordingLayer::ClearLog() {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    Reg().log.clear();
}

bool RecordingLayer::Serve(Layer** self, OperationBlock* block) {
    Script script;
    {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        auto it = Reg().layers.find((*self)->table);
        if (it == Reg().layers.end()) return false;
        RecordingLayer* layer = it->second;
        // Logged before the script runs, so an upper layer's entry precedes those of layers it
        // passes to.
        Reg().log.push_back({layer->name_, block->op});
        auto s = layer->scripts_.find(block->op);
        if (s == layer->scripts_.end()) return false;
        script = s->second;
    }
    // Runs unlocked on a copy: DispatchNext may re-enter Serve for a lower layer, and the mutex is
    // not recursive.
    return script(self, block);
}

}  // namespace Testing
}  // namespace File
}  // namespace Valdrex
