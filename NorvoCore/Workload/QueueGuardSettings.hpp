// The owner's choices for the queue of heavy agent jobs, kept in the monitor app's user
// defaults: silence and run limits, simulator jobs, local slots and simulator shutdowns.
// Also the values offered for each choice, a duration parser and a duration's short text.
#pragma once
#include "NorvoCore/Platform/UserDefaults.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

struct QueueGuardSettings {
    int64_t silentMinutes = defaultSilent;           // silence before a running job counts as silent
    int64_t limitMinutes = defaultLimit;             // longest run; 0: no limit
    int64_t stopSilentMinutes = defaultStopSilent;   // silence before a silent job is stopped
    bool simulatorCheck = true;                      // check the simulator service for simulator jobs
    int64_t simulatorJobs = 0;                       // simulator jobs at once; 0: no separate cap
    int64_t slotCeiling = defaultSlots;              // local jobs at once; at least 1
    bool shutDownAfterJob = true;                    // shut simulators down after a simulator job
    bool shutDownIdleSimulators = true;              // shut down simulators that agents left idle

    static constexpr std::string_view suite = "com.plend.KestuNorvo";
    static constexpr std::string_view silentKey = "queueSilentMinutes";
    static constexpr std::string_view limitKey = "queueLimitMinutes";
    static constexpr std::string_view stopSilentKey = "queueStopSilentMinutes";
    static constexpr std::string_view simulatorCheckKey = "queueSimulatorCheck";
    static constexpr std::string_view simulatorJobsKey = "queueSimulatorJobs";
    static constexpr std::string_view slotsKey = "queueSlots";
    static constexpr std::string_view afterJobKey = "queueShutDownSimulators";
    static constexpr std::string_view idleKey = "queueShutDownIdleSimulators";

    static constexpr int64_t defaultSilent = 10;
    static constexpr int64_t defaultLimit = 0;
    static constexpr int64_t defaultStopSilent = 30;
    static constexpr int64_t defaultSlots = 2;
    static constexpr double maxLimit = 2'592'000;  // 30 days, in seconds

    static constexpr std::array<int64_t, 4> silentChoices{5, 10, 20, 30};
    static constexpr std::array<int64_t, 4> limitChoices{30, 60, 120, 240};
    static constexpr std::array<int64_t, 4> stopSilentChoices{10, 20, 30, 60};
    static constexpr std::array<int64_t, 4> slotChoices{1, 2, 3, 4};
    static constexpr std::array<int64_t, 3> simulatorJobsChoices{1, 2, 3};

    // The two given values and the defaults for the rest.
    QueueGuardSettings(int64_t silentMinutes, int64_t limitMinutes)
        : silentMinutes(silentMinutes), limitMinutes(limitMinutes) {}

    // The settings stored in `defaults` (the suite `suite`); the defaults without one.
    // Integers must be stored as exact integers and switches as Booleans, else the default
    // applies (true for a switch); minutes and the simulator cap below 0 become 0, slots
    // below 1 become 1.
    static QueueGuardSettings load(const std::optional<UserDefaults>& defaults);

    // Seconds from a text written by a person or an agent: "90", "1h30m", "1.5h", "2d",
    // "off" (0). Nothing when the text is not a duration or lies beyond `maxLimit`.
    static std::optional<double> parseDuration(std::string_view text);

    // The short spoken form of a duration: "2 h", "90 min", "45 s". `seconds` must be
    // finite and within the signed 64-bit range once rounded.
    static std::string spoken(double seconds);

    friend bool operator==(const QueueGuardSettings&, const QueueGuardSettings&) = default;
};

}  // namespace norvo
