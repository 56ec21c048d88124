// Linux offers no HID session over power devices short of a UPS daemon of its own, so
// the live session never opens and a UPS reading is simply absent.
#include "NorvoCore/Platform/PowerDevices.hpp"

namespace norvo {
namespace {

class AbsentPowerDevices final : public PowerDevices {
public:
    bool open(uint32_t) override { return false; }
    std::optional<std::vector<std::shared_ptr<Device>>> devices() override { return std::nullopt; }
    void close() override {}
};

}  // namespace

PowerDevices& PowerDevices::live() {
    static AbsentPowerDevices devices;
    return devices;
}

}  // namespace norvo
