// NVMe drives held in memory, each with the log page it answers (or none).
#pragma once
#include "NorvoCore/Platform/NVMeDevices.hpp"

#include <map>

namespace norvo::testing {

class FakeNVMeDevices final : public NVMeDevices {
public:
    std::optional<std::vector<Device>> list = std::vector<Device>{};
    std::map<std::string, std::vector<uint8_t>> logs;  // by handle
    std::vector<std::string> logsRead;

    std::optional<std::vector<Device>> devices() override { return list; }

    std::optional<std::vector<uint8_t>> smartLog(const Device& device) override {
        logsRead.push_back(device.handle);
        const auto found = logs.find(device.handle);
        if (found == logs.end()) return std::nullopt;
        return found->second;
    }
};

}  // namespace norvo::testing
