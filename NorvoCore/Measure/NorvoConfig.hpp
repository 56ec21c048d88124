// The vocabulary that decides what counts as AI, and the apps never proposed for
// quitting: "config.json" in the store folder, or the built-in defaults.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

struct NorvoConfig {
    std::vector<std::string> agentCommands;         // process names of agent commands, exact
    std::vector<std::string> agentArgumentMarkers;  // found in an interpreter's arguments: an agent
    std::vector<std::string> aiApps;                // app names, compared without letter case
    std::vector<std::string> neverSuggest;          // bundle identifiers never proposed for quitting
    std::optional<std::vector<std::string>> projectRoots;

    static const NorvoConfig& defaults();
    // "config.json" of the store folder; a missing, unreadable or undecodable file gives
    // the defaults whole (never merged). Read again at every call.
    static NorvoConfig load();
    static NorvoConfig load(const std::filesystem::path& folder);

    friend bool operator==(const NorvoConfig&, const NorvoConfig&) = default;

    NORVO_CODING(NorvoConfig, agentCommands, agentArgumentMarkers, aiApps, neverSuggest, projectRoots)
};

}  // namespace norvo
