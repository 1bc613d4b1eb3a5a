#pragma once

#include <set>
#include <string>

namespace Kavo {

// Names in ascending order joined by ", ", or "<none>" for an empty set.
std::string joinNames(const std::set<std::string> &names);

// A single-precision value formatted as printf's "%f" does (0.5 -> "0.500000", NaN -> "nan").
std::string floatToString(float value);

}  // namespace Kavo
