// Where the outside tools are: their usual absolute paths ("/usr/bin/xcrun", "/bin/ps"),
// moved under the folder named by KSTNORVO_TOOL_ROOT when that is set, so that tests can lay
// out small stand-in scripts (<root>/usr/bin/xcrun) in a folder of their own.
#pragma once
#include <string>
#include <string_view>

namespace norvo::ToolPaths {

// The tool's path: `usual` itself, or prefixed by KSTNORVO_TOOL_ROOT when that is set and not
// empty (read at every call). A tool that is not there fails to start, with the system's reason.
std::string path(std::string_view usual);

}  // namespace norvo::ToolPaths
