/*
 * Guards the shared JSON writer so that callers get parseable text even when it refuses a value.
 */
#include "NorvoCore/Foundation/CompactJSON.hpp"

namespace norvo::Compact {

std::string json(const Json& value, bool pretty) {
    if (!value.is_object() && !value.is_array()) return "{}";
    auto text = writeJson(value, {.escapeSlash = false, .pretty = pretty});
    return text ? std::move(*text) : "{}";
}

}  // namespace norvo::Compact
