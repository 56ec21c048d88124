// On whose behalf this process runs: the nearest AI agent among the calling process and
// its ancestors, found once and kept for the life of the process.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace norvo {

struct Session {
    // Found on first use (waiting up to the process table's 2-second deadline), from the
    // store's configuration and guest jobs; concurrent first readers wait for the one
    // computation. Never recomputed, even when the agent exits.
    static std::optional<int32_t> myAgent();

    // Fixes the value from now on, whether or not it was computed already: tests may
    // run under an AI coding agent, which the vocabulary would find among their
    // ancestors.
    static void overrideMyAgent(std::optional<int32_t> agent);

    // The computation itself, for the process `pid` with the store folder `store`.
    static std::optional<int32_t> findAgent(int32_t pid, const std::filesystem::path& store);
};

}  // namespace norvo
