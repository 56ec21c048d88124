#include "NorvoCore/Platform/HIDBatteries.hpp"

#include "NorvoCore/Platform/Linux/SysAttributes.hpp"

#include <system_error>

namespace norvo {
namespace {

// Batteries of devices (wireless keyboards, mice, game pads) are the power-supply
// entries whose scope is "Device"; the machine's own batteries and chargers have none.
class SysfsHIDBatteries final : public HIDBatteries {
public:
    explicit SysfsHIDBatteries(std::filesystem::path sysRoot) : folder_(std::move(sysRoot) / "class" / "power_supply") {}

    std::optional<std::vector<Service>> services() override {
        std::error_code error;
        if (!std::filesystem::exists(folder_, error)) return std::vector<Service>{};
        const auto names = SysAttributes::entries(folder_);
        if (!names) return std::nullopt;
        std::vector<Service> found;
        for (const auto& name : *names) {
            const auto entry = folder_ / name;
            if (SysAttributes::text(entry / "scope") != "Device") continue;
            found.push_back({SysAttributes::integer(entry / "capacity"), SysAttributes::text(entry / "model_name")});
        }
        return found;
    }

private:
    std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<HIDBatteries> HIDBatteries::fromSysfs(const std::filesystem::path& sysRoot) {
    return std::make_unique<SysfsHIDBatteries>(sysRoot);
}

HIDBatteries& HIDBatteries::system() {
    static const auto shared = fromSysfs("/sys");
    return *shared;
}

}  // namespace norvo
