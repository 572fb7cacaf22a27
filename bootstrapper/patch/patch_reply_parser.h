// Reads the patch service's XML reply: each "record" element whose
// "program" and "component" attributes (in that order) match a pending
// question answers it with its character data, once; other elements,
// attributes and records are ignored and the root may have any name.
//
// expat hands over the text of one element in several pieces (at every
// entity reference and line break), so the pieces of one line are joined:
// an answer is the first line of its record's text that is not blank,
// "a&amp;b" giving "a&b".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bootstrapper/patch/version_record.h"

namespace Bootstrapper {

using PatchAnswers = std::map<VersionRecord, std::string>;

// False (with `answers` empty) when the text is not well-formed XML or
// larger than expat takes in one buffer; true otherwise, also when nothing
// was answered.
bool ParsePatchReply(const std::string& body, const std::vector<VersionRecord>& questions,
                     PatchAnswers* answers);

}  // namespace Bootstrapper
