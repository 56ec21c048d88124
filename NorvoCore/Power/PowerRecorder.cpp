/*
 * Decides at construction whether this process records, then turns each sensor report into one
 * power sample for the history. The first `record` call that gets the writer lock opens the
 * history; until then each call tries again and returns false. A save follows each sample, with
 * changed day files due after 60 seconds, while `save` called on its own uses 300.
 */
#include "NorvoCore/Power/PowerRecorder.hpp"

#include "NorvoCore/Foundation/Files.hpp"
#include "NorvoCore/Foundation/Paths.hpp"
#include "NorvoCore/Platform/MainBundle.hpp"

#include <cstdlib>

namespace norvo {
namespace {

// An explicit choice wins, then the install folder, then the environment. The trailing slash keeps
// a sibling such as "/ApplicationsOld/" from matching, and a value such as "true" or "01" counts
// as no.
bool decideWanted(std::optional<bool> wanted, const PowerRecorder::Seams& seams) {
    if (wanted) return *wanted;
    const std::string bundle = seams.bundlePath ? seams.bundlePath() : MainBundle::path();
    const std::string userApplications = (seams.home ? seams.home() : home()) + "/Applications/";
    if (bundle.starts_with("/Applications/") || bundle.starts_with(userApplications)) return true;
    const auto value = seams.environment ? seams.environment("KESTU_POWER_RECORD") : []() -> std::optional<std::string> {
        const char* text = std::getenv("KESTU_POWER_RECORD");
        if (!text) return std::nullopt;
        return std::string(text);
    }();
    return value == "1";
}

}  // namespace

PowerRecorder::PowerRecorder(std::filesystem::path directory, std::optional<bool> wanted)
    : PowerRecorder(std::move(directory), wanted, Seams{}) {}

PowerRecorder::PowerRecorder(std::filesystem::path directory, std::optional<bool> wanted, Seams seams)
    : directory_(std::move(directory)),
      wanted_(decideWanted(wanted, seams)),
      clock_(seams.clock ? seams.clock : &SystemClock::shared()),
      chargerWatts_(seams.chargerWatts ? seams.chargerWatts : [] { return Sensors::chargerWatts(); }),
      meter_(*clock_) {
    if (seams.upsRead) meter_.setRead(seams.upsRead);
}

PowerRecorder::~PowerRecorder() = default;

PowerHistory* PowerRecorder::openHistory() {
    if (history_) return history_.get();
    if (!wanted_) return nullptr;
    const auto folder = PowerHistory::openFolder(directory_, {}, true);
    if (!folder) return nullptr;
    // Held by another process (or another recorder here): try again at the next sample.
    auto lock = std::make_unique<FileLock>(folder->descriptor(), "writer.lock", FileLock::Wait::never, 0600);
    if (!lock->held()) return nullptr;
    // Stored only once held, and before the history loads its files. `lock_` is declared before
    // `history_`, so destruction ends the history while the lock is still held.
    lock_ = std::move(lock);
    history_ = std::make_unique<PowerHistory>(directory_, *clock_);
    return history_.get();
}

bool PowerRecorder::record(const std::optional<SensorReport>& report, Date wall, double uptime) {
    PowerHistory* history = openHistory();
    if (!history) return false;
    PowerSample sample;
    if (report) {
        sample.mac = report->systemWatts;
        // The adapter's input is a registry read: only worth it on a machine with a battery.
        if (report->battery) sample.charger = chargerWatts_();
    }
    const bool upsPresent = report && report->ups;
    // Asked on every sample, so that it forgets its reading when the UPS goes away.
    const auto meter = meter_.latest(upsPresent, uptime);
    if (upsPresent) {
        if (meter) sample.ups = meter->watts;
        sample.upsEstimated = meter && !meter->measured;
        sample.onUPSBattery = report->ups->onBattery;
    }
    const bool kept = history->record(sample, report ? report->ups : std::nullopt, wall, uptime);
    // The save stands first so that it runs even when this sample was not kept; with `kept` first,
    // `&&` would skip it and leave earlier changes waiting.
    return history->save(wall, 60, false) && kept;
}

// With no history open there is nothing to write, which counts as success.
bool PowerRecorder::save(bool force) { return !history_ || history_->save(clock_->now(), 300, force); }

}  // namespace norvo
