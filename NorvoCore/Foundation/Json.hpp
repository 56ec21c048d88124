// The one JSON value type of the library, and the one writer that controls its text.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace norvo {

// Keeps signed, unsigned and floating numbers apart; object keys are held sorted.
using Json = nlohmann::json;

struct JsonWriteOptions {
    bool escapeSlash = true;  // "\/" inside strings, as the store files have it
    bool pretty = false;      // one member per line, two spaces a level
};

// Writes `value` with sorted keys at every depth and numbers in their shortest
// round-trip form (12.0 is written 12). Fails on a non-finite number or a binary value.
// Invalid UTF-8 inside a string is written as U+FFFD.
std::optional<std::string> writeJson(const Json& value, const JsonWriteOptions& options = {});

// Parses one JSON text (strict: invalid UTF-8 and trailing garbage fail).
std::optional<Json> parseJson(std::string_view text);

}  // namespace norvo
