// The names that the monitor app, its front ends and the fan helper share.
#pragma once
#include <string>
#include <string_view>

namespace norvo::FanHelperIDs {

inline constexpr std::string_view machService = "com.plend.KestuNorvo.FanHelper";
inline constexpr std::string_view plistName = "com.plend.KestuNorvo.FanHelper.plist";
inline constexpr std::string_view team = "Z4K8WQ0TNB";  // the maker's code-signing team

// The code-signing requirements of the monitor app and of the helper, built once.
const std::string& appRequirement();
const std::string& helperRequirement();

// Where the helper listens on Linux, where the Mach service is a Unix-domain socket.
inline constexpr std::string_view defaultSocketPath = "/run/com.plend.KestuNorvo.FanHelper.sock";
// "KSTNORVO_HELPER_SOCKET" when set and not empty, else the default path.
std::string socketPath();

}  // namespace norvo::FanHelperIDs
