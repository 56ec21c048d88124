/*
 * Turns a series of snapshots into alerts told once per episode. For each rule, update asks detail
 * whether the condition holds now, then uses the start times and told marks kept from earlier
 * calls to decide whether to speak. One watch therefore has to be kept across snapshots and given
 * times that do not run backwards. Disk alerts skip that bookkeeping and come from the disk
 * state's own events.
 */
#include "NorvoCore/Snapshot/Alerts.hpp"

#include "NorvoCore/Foundation/Numbers.hpp"
#include "NorvoCore/Foundation/Text.hpp"
#include "NorvoCore/Measure/Latency.hpp"

namespace norvo {

double AlertRules::hold(AlertRule rule) {
    switch (rule) {
        case AlertRule::cpuBusy: return 120;
        case AlertRule::memoryPressure: return 30;
        case AlertRule::hot: return 60;
        case AlertRule::batteryLow:
        case AlertRule::deviceBattery:
        case AlertRule::offline:
        case AlertRule::drive: return 0;
    }
    // Reached only by a value outside the enumeration, since the switch names each rule.
    return 0;
}

const std::set<AlertRule>& AlertRules::offByDefault() {
    static const std::set<AlertRule> rules{AlertRule::cpuBusy, AlertRule::offline};
    return rules;
}

std::optional<std::string> AlertWatch::detail(AlertRule rule, const NorvoSnapshot& snapshot) {
    switch (rule) {
        case AlertRule::cpuBusy: {
            const double usage = snapshot.metrics.cpu.usage;
            // Written as a negated comparison so that a NaN usage counts as not busy. A usage of
            // 0.934 passes and reads "93 %".
            if (!(usage >= 0.9)) return std::nullopt;
            return std::to_string(roundToInt64(usage * 100)) + " %";
        }
        case AlertRule::memoryPressure:
            if (snapshot.metrics.memory.pressure != "critical") return std::nullopt;
            return "critical";
        case AlertRule::hot: {
            if (!snapshot.sensors) return std::nullopt;
            // The hottest reading wins over the general one, which serves only when no maximum was
            // reported.
            const auto celsius = snapshot.sensors->cpuMaxCelsius ? snapshot.sensors->cpuMaxCelsius
                                                                 : snapshot.sensors->cpuCelsius;
            if (!celsius || !(*celsius >= 95)) return std::nullopt;
            return std::to_string(roundToInt64(*celsius)) + " °C";
        }
        case AlertRule::batteryLow: {
            if (!snapshot.sensors || !snapshot.sensors->battery) return std::nullopt;
            const auto& battery = *snapshot.sensors->battery;
            // On battery power 20 % holds and 21 % does not; charging or mains power ends the
            // episode at any level.
            if (battery.charging || battery.onAC || battery.percent >= 21) return std::nullopt;
            return std::to_string(battery.percent) + " %";
        }
        case AlertRule::deviceBattery: {
            if (!snapshot.extras || !snapshot.extras->devices) return std::nullopt;
            std::vector<std::string> low;
            for (const auto& device : *snapshot.extras->devices) {
                const auto level = device.lowest();
                // 15 % is listed, 16 % is not, and a device without a level is passed over. All
                // devices share one episode, so a second device running low while the first still
                // is changes this text but fires no new alert.
                if (level && *level < 16) low.push_back(device.name + ": " + std::to_string(*level) + " %");
            }
            if (low.empty()) return std::nullopt;
            return joined(low, ", ");
        }
        case AlertRule::offline:
            if (!snapshot.extras || !snapshot.extras->latency || snapshot.extras->latency->failures < 3)
                return std::nullopt;
            return joined(Latency::hosts(), ", ");
        case AlertRule::drive: return std::nullopt;
    }
    return std::nullopt;
}

std::vector<AlertWatch::Fired> AlertWatch::update(const NorvoSnapshot& snapshot, const std::set<AlertRule>& enabled,
                                                  Date now) {
    std::vector<Fired> result;
    for (const AlertRule rule : AlertRules::allCases) {
        const bool on = enabled.contains(rule);
        if (rule == AlertRule::drive) {
            if (!on) continue;
            for (const auto& event : disks.update(DiskVerdict::all(snapshot.extras), now)) {
                // An SSD is reported by its steady level, another disk by its current one; a
                // missing level is told as fail.
                const auto level = event.disk.isSSD ? event.disk.steady : event.disk.level;
                result.push_back({.rule = rule, .detail = event.disk.name, .diskLevel = level.value_or(DiskLevel::fail)});
            }
            continue;
        }
        const auto text = on ? detail(rule, snapshot) : std::nullopt;
        // One snapshot without the condition forgets both marks, so the hold time starts again
        // from zero.
        if (!text) {
            since_.erase(rule);
            fired_.erase(rule);
            continue;
        }
        // try_emplace keeps an existing start, so time adds up across snapshots. With cpuBusy seen
        // at 0, 60 and 120 seconds, only the third call fires. A hold of 0 fires at once, as the
        // elapsed time is already 0.
        const Date start = since_.try_emplace(rule, now).first->second;
        if (fired_.contains(rule)) continue;
        if (now.since(start) >= AlertRules::hold(rule)) {
            fired_.insert(rule);
            result.push_back({.rule = rule, .detail = *text, .diskLevel = std::nullopt});
        }
    }
    return result;
}

}  // namespace norvo
