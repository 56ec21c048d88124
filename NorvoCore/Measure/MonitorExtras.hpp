// The slower readings a front end gathers besides the regular sample and attaches to
// the snapshot: drive health, accessory batteries, latency, the public address and the
// SMART readings of external disks. Every field is optional and written only when present.
#pragma once
#include "NorvoCore/Foundation/Coding.hpp"
#include "NorvoCore/Measure/DeviceBattery.hpp"
#include "NorvoCore/Measure/DriveHealth.hpp"
#include "NorvoCore/Measure/HDDHealth.hpp"
#include "NorvoCore/Measure/Latency.hpp"
#include "NorvoCore/Measure/PublicAddress.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norvo {

struct MonitorExtras {
    std::optional<std::vector<DriveHealth>> drives;
    std::optional<std::vector<DeviceBattery>> devices;
    std::optional<Latency> latency;
    std::optional<PublicAddress> publicAddress;
    std::optional<std::vector<HDDHealth>> hdds;
    std::optional<std::vector<std::string>> hddsWaiting;  // external disks whose reading is outstanding
    std::optional<std::vector<std::string>> noSMART;      // external disks that offer no SMART data

    bool operator==(const MonitorExtras&) const = default;

    NORVO_CODING(MonitorExtras, drives, devices, latency, publicAddress, hdds, hddsWaiting, noSMART)
};

}  // namespace norvo
