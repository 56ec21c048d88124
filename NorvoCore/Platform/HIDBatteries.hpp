// Input devices that report their own battery (keyboards, mice, trackpads), as the
// platform's device-management service lists them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

class HIDBatteries {
public:
    struct Service {
        std::optional<int64_t> batteryPercent;  // "BatteryPercent", when it is a whole number
        std::optional<std::string> product;     // "Product", when it is text
    };

    virtual ~HIDBatteries() = default;
    // Every device service, in the platform's order; nothing when the listing fails.
    virtual std::optional<std::vector<Service>> services() = 0;

    // The machine's own devices.
    static HIDBatteries& system();
    // The same, read from a sysfs tree mounted at `sysRoot` (a copy laid out by a test).
    static std::unique_ptr<HIDBatteries> fromSysfs(const std::filesystem::path& sysRoot);
};

}  // namespace norvo
