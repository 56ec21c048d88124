/*
 * Filters the platform's device list down to external USB disks not marked as SMART-capable NVMe
 * drives, and collects their display names.
 */
#include "NorvoCore/Disks/ExternalDisks.hpp"

#include "NorvoCore/Measure/HDDHealth.hpp"

#include <algorithm>

namespace norvo::ExternalDisks {

std::vector<std::string> withoutSMART(const std::set<std::string>& except, BlockDevices& devices) {
    const auto listed = devices.devices();
    if (!listed) return {};
    std::vector<std::string> names;
    for (const auto& device : *listed) {
        if (device.interconnectLocation != "External" || device.interconnect != "USB") continue;
        if (device.nvmeSMARTCapable == true) continue;
        auto name = HDDHealth::displayName(device.vendorName, device.productName);
        // The name comes from vendor and product alone, so two disks of the same model yield one
        // entry.
        if (name.empty() || except.contains(name) || std::ranges::find(names, name) != names.end()) continue;
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace norvo::ExternalDisks
