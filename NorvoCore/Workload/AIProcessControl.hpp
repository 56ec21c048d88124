// Stopping a process on an AI agent's request: only processes that an agent started are
// ever signalled, and an agent may stop only its own tasks or tasks whose agent is gone.
// Everything else is refused with a text that tells the agent what to do instead.
#pragma once
#include "NorvoCore/Foundation/Clock.hpp"
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/NorvoConfig.hpp"
#include "NorvoCore/Measure/ProcessTable.hpp"
#include "NorvoCore/Platform/ProcessActions.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

struct StopResult {
    bool ok = false;                    // false: refused, or no such process
    std::string message;                // for the agent to read
    std::vector<int32_t> stopped;       // signalled and exited within the wait, in signalling order
    std::vector<int32_t> stillRunning;  // alive after the wait; on a refusal, the refused pid

    friend bool operator==(const StopResult&, const StopResult&) = default;

    NORVO_CODING(StopResult, ok, message, stopped, stillRunning)
};

struct AIProcessControl {
    static constexpr double tableDeadline = 2;  // seconds
    static constexpr double termWait = 3;       // after SIGTERM
    static constexpr double killWait = 1;       // after SIGKILL
    static constexpr double pollInterval = 0.1;

    // Signals `pid` (SIGKILL with `force`, else SIGTERM) and, with `includeChildren`, its
    // descendants that may be stopped too (descendants first, `pid` last); waits for them
    // to exit and logs one "stop_ai_process" action per signalled process. `byAgent` is
    // the asking agent; none when the owner asks. Blocks for one read of the process table
    // (whose details it waits for at most `tableDeadline`; the record of each process is
    // read whatever their number) and then at most `termWait` (`killWait` with `force`).
    static StopResult stop(int32_t pid, bool force, bool includeChildren, const std::string& reason,
                           std::optional<int32_t> byAgent, const NorvoConfig& config,
                           const std::filesystem::path& store = NorvoStore::root(),
                           Clock& clock = SystemClock::shared(), ProcessTable& table = ProcessTable::shared(),
                           ProcessActions& actions = ProcessActions::system());
};

}  // namespace norvo
