// Matching a text against a wildcard pattern, as file-name filters do:
// '?' is any one character, '*' any run of characters (none included), and
// '\' makes the next pattern character literal ('\' at the end of the
// pattern is itself literal). Letters compare without case, ASCII only, so
// the answer never changes with the process locale. The whole text must
// match; a null text or pattern matches nothing.
#pragma once

namespace Valdrex {
namespace String {

// Time in the order of the text's length times the pattern's, whatever the
// number of stars.
bool WildcardMatch(const char* text, const char* pattern);

}  // namespace String
}  // namespace Valdrex
