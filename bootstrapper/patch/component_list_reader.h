// Reads the second XML form of version records: "component" elements
// holding "product", "name" and "version" elements. Each component gives
// one record (product, name, the given extra text, version); the program
// code "IRV" reads as "IR". The text of each element is joined across the
// pieces expat delivers.
#pragma once

#include <string>
#include <vector>

#include "bootstrapper/patch/version_record.h"

namespace Bootstrapper {

// Appends to `out`; false when the text is not well-formed XML (records
// read before the fault stay appended).
bool ReadComponentList(std::vector<VersionRecord>* out, const std::string& extra, const std::string& xml);

}  // namespace Bootstrapper
