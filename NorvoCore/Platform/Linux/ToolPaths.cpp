/*
 * Puts the folder in KSTNORVO_TOOL_ROOT before a tool's path: "/t/" and "/usr/bin/xcrun" give
 * "/t/usr/bin/xcrun".
 */
#include "NorvoCore/Platform/ToolPaths.hpp"

#include <cstdlib>

namespace norvo::ToolPaths {

std::string path(std::string_view usual) {
    const char* root = std::getenv("KSTNORVO_TOOL_ROOT");
    if (!root || !root[0]) return std::string(usual);
    std::string prefixed(root);
    while (prefixed.size() > 1 && prefixed.ends_with('/')) prefixed.pop_back();
    // Otherwise the result would begin with two slashes.
    if (prefixed == "/") prefixed.clear();
    if (!usual.starts_with('/')) prefixed += '/';
    prefixed += usual;
    return prefixed;
}

}  // namespace norvo::ToolPaths
