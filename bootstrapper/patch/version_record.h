// One question to the patch service and the key of its answer: program and
// component codes with a version text. Records order by program, then
// component (numeric values, unsigned); the texts take no part, so an answer
// is found by the two codes alone.
#pragma once

#include <string>

#include "bootstrapper/patch/four_cc.h"

namespace Bootstrapper {

struct VersionRecord {
    VersionRecord() = default;
    VersionRecord(FourCC program, FourCC component, std::string extra, std::string version)
        : program(program), component(component), extra(std::move(extra)), version(std::move(version)) {}

    FourCC program;
    FourCC component;
    std::string extra;  // empty in questions; filled by the component-list reader
    std::string version;

    bool operator<(const VersionRecord& other) const {
        if (program != other.program) return program < other.program;
        return component < other.component;
    }
};

}  // namespace Bootstrapper
