#pragma once

#include <set>
#include <string>
#include <string_view>

namespace KavoImplementation {

// Names in ascending order joined by ", ", or "<none>" for an empty set.
std::string joinNames(const std::set<std::string> &names);

// A single-precision value formatted as printf's "%f" does (0.5 -> "0.500000", NaN -> "nan").
std::string floatToString(float value);

// The text with every byte that does not belong to a well-formed UTF-8 sequence written as \xNN,
// so that a message quoting arbitrary input (a cut-off multi-byte character, binary garbage) is
// always valid UTF-8. Valid text is returned unchanged.
std::string validUtf8(std::string_view text);

}  // namespace KavoImplementation
