// The conditions the monitor tells its owner about: the processor busy for minutes,
// critical memory pressure, a hot processor, a low battery here or in a connected
// device, no internet, and changes in disk health. Each alert fires once its condition
// has held for the rule's hold time, and once per episode.
#pragma once
#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "NorvoCore/Disks/DiskHealthState.hpp"
#include "NorvoCore/Foundation/Coding.hpp"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvo {

enum class AlertRule { cpuBusy, memoryPressure, hot, batteryLow, deviceBattery, offline, drive };

constexpr RawTable<AlertRule, 7> rawValues(AlertRule) {
    return {{{AlertRule::cpuBusy, "cpuBusy"},
             {AlertRule::memoryPressure, "memoryPressure"},
             {AlertRule::hot, "hot"},
             {AlertRule::batteryLow, "batteryLow"},
             {AlertRule::deviceBattery, "deviceBattery"},
             {AlertRule::offline, "offline"},
             {AlertRule::drive, "drive"}}};
}

// What belongs to the rules as a whole; an enumeration cannot hold it.
namespace AlertRules {

// Every rule, in the order in which a watch evaluates them.
inline constexpr std::array<AlertRule, 7> allCases{AlertRule::cpuBusy,       AlertRule::memoryPressure,
                                                   AlertRule::hot,           AlertRule::batteryLow,
                                                   AlertRule::deviceBattery, AlertRule::offline,
                                                   AlertRule::drive};

// Seconds a condition must hold before its alert fires; 0 fires at the first snapshot.
// `drive` follows the disk-health state instead.
double hold(AlertRule rule);

// The rules that start disabled: cpuBusy and offline.
const std::set<AlertRule>& offByDefault();

}  // namespace AlertRules

class AlertWatch {
public:
    struct Fired {
        AlertRule rule = AlertRule::cpuBusy;
        std::string detail{};                 // the measured value or the subject
        std::optional<DiskLevel> diskLevel{};  // for `drive` only

        bool operator==(const Fired&) const = default;
    };

    // What is remembered of every disk; its owner may keep it in the disk-health file.
    DiskHealthState disks{};

    // Looks at one snapshot and gives the alerts to tell now, in rule order, the disk
    // events last. A disabled rule, or one whose condition is gone, ends its episode;
    // while `drive` is disabled the disks are left untouched.
    std::vector<Fired> update(const NorvoSnapshot& snapshot, const std::set<AlertRule>& enabled, Date now);

    // The rule's detail text while its condition holds in the snapshot; never for `drive`.
    static std::optional<std::string> detail(AlertRule rule, const NorvoSnapshot& snapshot);

private:
    std::map<AlertRule, Date> since_;  // when each current episode began
    std::set<AlertRule> fired_;        // rules already told in their current episode
};

}  // namespace norvo
