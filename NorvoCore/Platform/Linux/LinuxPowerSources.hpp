// Power sources from Linux's /sys/class/power_supply. The folder is a parameter so that
// tests can lay out small copies of it; the live reader uses the real one.
#pragma once
#include "NorvoCore/Platform/Linux/PassMemo.hpp"
#include "NorvoCore/Platform/PowerSources.hpp"

#include <filesystem>

namespace norvo {

class LinuxPowerSources final : public PowerSources {
public:
    LinuxPowerSources() = default;
    explicit LinuxPowerSources(std::filesystem::path sys) : sys_(std::move(sys)) {}

    std::optional<std::vector<Json>> descriptions() override;
    std::optional<Json> batteryEntry() override;
    void beginPass() override;
    void endPass() override;

private:
    std::optional<std::vector<Json>> readDescriptions() const;
    std::optional<Json> readBatteryEntry() const;

    std::filesystem::path sys_ = "/sys";
    PassMemo<std::optional<std::vector<Json>>> passDescriptions_;
    PassMemo<std::optional<Json>> passBattery_;
};

}  // namespace norvo
