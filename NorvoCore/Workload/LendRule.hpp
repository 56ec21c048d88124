// Whether this Mac may be lent to jobs from other Macs, and whether a lent Mac must be
// given back to its owner at once. Pure: the caller fills the readings (the lending
// sensor's seven, the snapshot's memory pressure and its own figures and settings).
// Being free takes strict conditions; giving back takes stronger signs, so that a lent
// Mac does not flap between the two.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"

#include <array>
#include <cstdint>

namespace norvo {

// Thermal pressure, ordered from nominal to critical.
enum class Thermal { nominal, fair, serious, critical };

constexpr RawTable<Thermal, 4> rawValues(Thermal) {
    return {{{Thermal::nominal, "nominal"},
             {Thermal::fair, "fair"},
             {Thermal::serious, "serious"},
             {Thermal::critical, "critical"}}};
}

// The system's memory-pressure level; equality only.
enum class MemoryPressureLevel { normal, warning, critical };

constexpr RawTable<MemoryPressureLevel, 3> rawValues(MemoryPressureLevel) {
    return {{{MemoryPressureLevel::normal, "normal"},
             {MemoryPressureLevel::warning, "warning"},
             {MemoryPressureLevel::critical, "critical"}}};
}

// The owner's readings for one decision; every key is required in JSON.
struct LendInputs {
    double idleSeconds = 0;       // since the owner's last keyboard or pointer input
    bool screenLocked = false;
    double secondsSinceLock = 0;  // read only while the screen is locked
    bool onAC = true;
    bool lidOpen = true;
    bool displayAssertion = false;  // a call or a video keeps the display awake
    Thermal thermal = Thermal::nominal;
    MemoryPressureLevel memoryPressure = MemoryPressureLevel::normal;
    double otherCPUPercent = 0;
    bool ownQueueBusy = false;         // this Mac's own job queue runs work
    int64_t idleThresholdMinutes = 0;  // owner's setting
    bool allowed = false;              // owner's setting: lending is on

    friend bool operator==(const LendInputs&, const LendInputs&) = default;
    NORVO_CODING(LendInputs, idleSeconds, screenLocked, secondsSinceLock, onAC, lidOpen, displayAssertion, thermal,
                 memoryPressure, otherCPUPercent, ownQueueBusy, idleThresholdMinutes, allowed)
};

// Why the Mac may or may not be lent; the text of each case is its name.
enum class LendReason { off, onBattery, lidClosed, call, hot, memory, ownWork, busy, inUse, free };

constexpr RawTable<LendReason, 10> rawValues(LendReason) {
    return {{{LendReason::off, "off"},
             {LendReason::onBattery, "onBattery"},
             {LendReason::lidClosed, "lidClosed"},
             {LendReason::call, "call"},
             {LendReason::hot, "hot"},
             {LendReason::memory, "memory"},
             {LendReason::ownWork, "ownWork"},
             {LendReason::busy, "busy"},
             {LendReason::inUse, "inUse"},
             {LendReason::free, "free"}}};
}

// What belongs to the reasons as a whole; an enumeration cannot hold it.
namespace LendReasons {

inline constexpr std::array<LendReason, 10> allCases{
    LendReason::off, LendReason::onBattery, LendReason::lidClosed, LendReason::call,  LendReason::hot,
    LendReason::memory, LendReason::ownWork, LendReason::busy,    LendReason::inUse, LendReason::free};

}  // namespace LendReasons

struct LendState {
    bool free = false;
    LendReason reason = LendReason::off;

    friend bool operator==(const LendState&, const LendState&) = default;
    NORVO_CODING(LendState, free, reason)
};

namespace LendRule {

// How long the screen must have been locked for the Mac to count as free, in seconds.
inline constexpr double lockedAway = 60.0;

// May the Mac be lent now, and if not, the first reason against it.
LendState state(const LendInputs& inputs);

// Must a Mac that is lent now be given back at once. Tolerates a fair thermal level and
// warning memory pressure, which already keep `state` from saying free.
bool mustGiveBack(const LendInputs& inputs);

}  // namespace LendRule

}  // namespace norvo
