/*
 * Drives fans through SMC keys: a mode key per fan (1 manual, 0 automatic), a target speed key,
 * and the shared Ftst key that unlocks manual mode where the firmware refuses it. setManual()
 * clamps the speed, switches the mode, unlocking if necessary, and then writes the target.
 * Returning fans to automatic also clears Ftst once no fan is manual. The retries sleep between
 * attempts, so calls can block for seconds.
 */
#include "NorvoCore/Fans/FanEngine.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"

#include <cmath>

namespace norvo {
namespace {

constexpr double shortPause = 0.05;
constexpr double unlockPause = 0.1;
constexpr double thermalManagerYield = 3.0;
constexpr double targetTolerance = 50;

std::string fanText(int64_t fan) { return "fan " + std::to_string(fan); }

// Speeds are reported as whole numbers: a speed whose whole part has no 64-bit form
// cannot be reported.
bool reportable(double rpm) { return std::isfinite(rpm) && std::fabs(rpm) < 9223372036854775808.0; }

}  // namespace

FanEngine::FanEngine(std::shared_ptr<SMC> smc) : smc_(std::move(smc)) {}

std::vector<FanInfo> FanEngine::fans() const { return FanInfo::read(*smc_); }

std::optional<FanInfo> FanEngine::fan(int64_t id) const {
    for (auto& info : fans())
        if (info.id == id) return std::move(info);
    return std::nullopt;
}

FanEngine::Result FanEngine::noFan(int64_t fan) { return {false, "no " + fanText(fan)}; }

double FanEngine::clamp(double rpm, double min, double max) {
    // Without a positive minimum there is no range to clamp to, so only negative speeds are raised
    // to 0. NaN passes through, and setManual() then refuses it.
    if (!(min > 0)) return std::isnan(rpm) || rpm > 0 ? rpm : 0;
    // A maximum that is not above the minimum, or is NaN, leaves the minimum as the one usable
    // speed.
    if (!(max > min)) return min;
    if (std::isnan(rpm) || rpm < min) return min;
    if (rpm >= max) return max;
    return rpm;
}

std::string FanEngine::modeKey(int64_t fan) const {
    const std::string lower = "F" + std::to_string(fan) + "md";
    // The lower-case spelling is used if it can be read; otherwise the other spelling is assumed
    // without a check.
    if (smc_->read(lower)) return lower;
    return "F" + std::to_string(fan) + "Md";
}

bool FanEngine::setMode(const std::string& key, double value, int attempts, double pause) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // An accepted write is not proof that the mode changed, so the key is read back and must
        // hold the value.
        if (smc_->write(key, value) && smc_->number(key) == value) return true;
        sleep(pause);
    }
    return false;
}

bool FanEngine::writeUntilAccepted(const std::string& key, double value, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (smc_->write(key, value)) return true;
        sleep(shortPause);
    }
    return false;
}

FanEngine::Result FanEngine::setManual(int64_t fan, double rpm) {
    const auto found = this->fan(fan);
    if (!found) return noFan(fan);

    const double target = clamp(rpm, found->minRPM, found->maxRPM);
    // Refused before anything is written: such a speed cannot be set or reported.
    if (!reportable(rpm) || !reportable(target)) return {false, "invalid rpm for " + fanText(fan)};

    const std::string key = modeKey(fan);
    const std::string refused = "manual mode refused for " + fanText(fan);
    // A fan already in manual mode skips the switch. Otherwise three quick tries come first, so
    // firmware that accepts the mode directly never has Ftst touched.
    if (smc_->number(key) != 1.0 && !setMode(key, 1, 3, shortPause)) {
        // Newer firmware keeps the mode until the thermal manager yields the fans.
        const auto ftst = smc_->read("Ftst");
        if (!ftst) return {false, refused};
        // If Ftst is already 1, the wait is skipped and the unlock is not recorded as this
        // engine's own.
        if (ftst->number() != 1.0) {
            if (!writeUntilAccepted("Ftst", 1, 100)) return {false, "Ftst unlock failed"};
            unlockedByUs_ = true;
            log("Ftst=1, waiting for thermalmonitord to yield");
            sleep(thermalManagerYield);
        }
        // The mode may still be refused for a while after the unlock, so this loop is patient: 100
        // tries with 0.1 s pauses, about 10 s of waiting.
        if (!setMode(key, 1, 100, unlockPause)) return {false, refused};
    }

    const std::string targetKey = "F" + std::to_string(fan) + "Tg";
    const bool accepted = writeUntilAccepted(targetKey, target, 10);
    // A controller that refuses the write but already holds the speed has taken it.
    const double readBack = smc_->number(targetKey).value_or(0);
    // For a target of 2400, a refused write still passes if the key reads 2440, but not if it
    // reads 2450, as the difference must be under 50.
    if (!accepted && !(std::fabs(readBack - target) < targetTolerance))
        return {false, "target write failed for " + fanText(fan)};

    const std::string speed = std::to_string(truncateToInt64(target));
    log(fanText(fan) + " manual " + speed + " rpm (asked " + std::to_string(truncateToInt64(rpm)) + ")");
    return {true, fanText(fan) + ": " + speed + " rpm"};
}

// Waiting out ten refused writes for a fan that is not there would only hold up the
// caller's queue.
FanEngine::Result FanEngine::setAuto(int64_t fan) {
    if (!this->fan(fan)) return noFan(fan);
    return automatic(fan);
}

FanEngine::Result FanEngine::automatic(int64_t fan) {
    const std::string key = modeKey(fan);
    const bool automatic = setMode(key, 0, 10, shortPause);
    // The fans are read again after the mode write, so this fan's new state counts. While another
    // fan is manual, Ftst must stay set for it.
    const auto all = fans();
    if (std::none_of(all.begin(), all.end(), [](const FanInfo& info) { return info.manual; })) releaseFtst(false);
    log(fanText(fan) + " auto: " + (automatic ? "true" : "false"));
    if (automatic) return {true, fanText(fan) + ": auto"};
    return {false, "auto mode refused for " + fanText(fan)};
}

void FanEngine::releaseFtst(bool force) {
    // Unless forced, an Ftst value that this engine did not set is left alone.
    if (!force && !unlockedByUs_) return;
    const auto ftst = smc_->number("Ftst");
    if (!ftst || *ftst == 0) return;
    writeUntilAccepted("Ftst", 0, 10);
    unlockedByUs_ = false;
    log("Ftst=0");
}

bool FanEngine::resetAll() {
    bool allAutomatic = true;
    for (const auto& fan : fans())
        if (fan.manual && !automatic(fan.id).success) allAutomatic = false;
    // Forced, so that an Ftst left at 1 is cleared even if this engine has no record of setting
    // it.
    releaseFtst(true);
    return allAutomatic;
}

}  // namespace norvo
