// The text helpers that call libuuid (see Text.cpp).
#include "NorvoCore/Foundation/Text.hpp"

#include <uuid/uuid.h>

namespace norvo {

std::string newUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

std::optional<std::string> canonicalUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;  // also keeps a NUL inside from cutting it short
    const std::string terminated(text);
    uuid_t id;
    if (uuid_parse(terminated.c_str(), id) != 0) return std::nullopt;
    char canonical[37];
    uuid_unparse_upper(id, canonical);
    return std::string(canonical);
}

}  // namespace norvo
