/*
 * Assembles the code-signing requirement texts and picks the helper's socket path, reading the
 * environment afresh on each call.
 */
#include "NorvoCore/Fans/FanHelperIDs.hpp"

#include <cstdlib>

namespace norvo::FanHelperIDs {

const std::string& appRequirement() {
    static const std::string requirement =
        R"(identifier "com.plend.KestuNorvo" and anchor apple generic and certificate leaf[subject.OU] = ")" +
        std::string(team) + "\"";
    return requirement;
}

const std::string& helperRequirement() {
    static const std::string requirement =
        R"(identifier "com.plend.KestuNorvo.FanHelper" and anchor apple generic and certificate leaf[subject.OU] = ")" +
        std::string(team) + "\"";
    return requirement;
}

std::string socketPath() {
    const char* path = std::getenv("KSTNORVO_HELPER_SOCKET");
    // A variable set to nothing counts as unset: its first character is the terminating zero, so
    // the default path is used.
    if (path && *path) return path;
    return std::string(defaultSocketPath);
}

}  // namespace norvo::FanHelperIDs
