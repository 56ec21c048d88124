// The JSON text of the helper's status reply and of the agent-facing views.
#pragma once
#include "NorvoCore/Foundation/Json.hpp"

#include <string>

namespace norvo::Compact {

// A dictionary or list as one JSON text: keys sorted at every depth, slashes left
// plain, one member per line when `pretty`. "{}" when the value cannot be written
// (not a dictionary or list at the top, or a number that is not finite).
std::string json(const Json& value, bool pretty = false);

}  // namespace norvo::Compact
