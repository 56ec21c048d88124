/*
 * Judges lending by two pure checks over the same readings. `state` tries the refusals in a fixed
 * order and answers with the first that applies, so the order decides which reason is shown.
 * `mustGiveBack` only says yes or no, and adds the owner's return.
 */
#include "NorvoCore/Workload/LendRule.hpp"

namespace norvo::LendRule {

LendState state(const LendInputs& inputs) {
    const auto refused = [](LendReason reason) { return LendState{false, reason}; };
    if (!inputs.allowed) return refused(LendReason::off);
    if (!inputs.onAC) return refused(LendReason::onBattery);
    if (!inputs.lidOpen) return refused(LendReason::lidClosed);
    if (inputs.displayAssertion) return refused(LendReason::call);
    if (inputs.thermal != Thermal::nominal) return refused(LendReason::hot);
    if (inputs.memoryPressure != MemoryPressureLevel::normal) return refused(LendReason::memory);
    if (inputs.ownQueueBusy) return refused(LendReason::ownWork);
    if (inputs.otherCPUPercent > 35) return refused(LendReason::busy);
    // A screen locked for a minute means the owner has gone, whatever the idle threshold.
    if (inputs.screenLocked && inputs.secondsSinceLock >= lockedAway) return {true, LendReason::free};
    // A screen locked for less than a minute is judged here too. With a threshold of 5 minutes,
    // 299 idle seconds refuse and 300 pass.
    if (inputs.idleSeconds < static_cast<double>(inputs.idleThresholdMinutes) * 60.0)
        return refused(LendReason::inUse);
    return {true, LendReason::free};
}

bool mustGiveBack(const LendInputs& inputs) {
    const bool ownerHere = inputs.idleSeconds < 60 && !inputs.screenLocked;
    return ownerHere || !inputs.onAC || !inputs.lidOpen || inputs.displayAssertion ||
           inputs.thermal >= Thermal::serious || inputs.memoryPressure == MemoryPressureLevel::critical ||
           inputs.ownQueueBusy;
}

}  // namespace norvo::LendRule
